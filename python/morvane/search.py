"""A search through `morvane-tool sweep`: a plan from a dict of grids and
distributions, its runs, and the leaderboard as rows.

    space = {"learning_rate": morvane.log_uniform(1e-5, 1e-2), "label_smoothing": [0, 0.05]}
    morvane.plan_search("data.mvd", "search", space, samples=9, seed=1, epochs=3, rungs=[1, 2])
    morvane.run_search("search")
    rows = morvane.leaderboard("search")               # the best configuration first
    probe = morvane.probe_rates("data.mvd", "probe", 1e-5, 1e-2)
    morvane.train("data.mvd", "model.bin", epochs=10, **probe.options())
"""
import json
import os
import subprocess
from dataclasses import dataclass

from ._library import MorvaneError
from .training import _option_args, tool_path


class SearchError(MorvaneError):
    """morvane-tool sweep refused or failed: str() is its reason, exit_code and
    stderr say more."""

    def __init__(self, message, exit_code=None, stderr=""):
        super().__init__(message)
        self.exit_code = exit_code
        self.stderr = stderr


def uniform(low, high):
    """Reals drawn evenly from [low, high]."""
    return f"uniform:{low!r}:{high!r}"


def log_uniform(low, high):
    """Reals whose logarithm is drawn evenly: as many from 1e-5 to 1e-4 as from 1e-3 to 1e-2."""
    return f"log-uniform:{low!r}:{high!r}"


def integer(first, last):
    """Whole numbers from first to last, both included."""
    return f"int:{int(first)}:{int(last)}"


def choice(values):
    """One of the values, each as likely."""
    return "choice:" + ",".join(str(value) for value in values)


_DISTRIBUTIONS = ("uniform:", "log-uniform:", "int:", "choice:")


def _sweep(*args):
    done = subprocess.run([tool_path(), "sweep", *map(str, args)], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)
    if done.returncode not in (0, 3) or (done.returncode == 3 and args[0] != "report"):
        lines = [line for line in done.stderr.splitlines() if line.startswith("morvane-tool sweep")]
        reason = (lines or [line for line in done.stderr.splitlines() if line.strip()] or [None])[-1]
        raise SearchError(reason or f"morvane-tool sweep {args[0]} exited with {done.returncode}", done.returncode,
                          done.stderr)
    return done


def plan_search(input, folder, space, *, samples=None, seed=None, rungs=None, reduction=None, asynchronous=False,
                add=False, **options):
    """Plans a search into `folder` with `morvane-tool sweep plan` and returns
    its summary: the runs planned, then their cost (epochs and records, and
    a time when pace= gives the records a second).

    `space` maps train's options (by their Python names: learning_rate,
    label_smoothing, ...) to a list of values (a grid: every combination) or
    a distribution (uniform, log_uniform, integer, choice) drawn `samples`
    times from `seed`; the same seed and space give the same plan on every
    machine. rungs (epochs), reduction and asynchronous halve the
    configurations at those epochs; add=True adds the runs to the search
    already in `folder`. Other keyword options (epochs, folds, seeds as a
    list, monitor, ...) are sweep plan's, by the same names.
    """
    args = ["plan", "--input", os.fspath(input), "--out", os.fspath(folder)]
    for name, values in space.items():
        option = name.replace("_", "-")
        if isinstance(values, str) and values.startswith(_DISTRIBUTIONS):
            args += ["--sample", f"{option}={values}"]
        elif isinstance(values, (list, tuple)):
            args += [f"--{option}", ",".join(str(value) for value in values)]
        else:
            raise ValueError(f"space[{name!r}] must be a list of values or a distribution, not {values!r}")
    if "seeds" in options and isinstance(options["seeds"], (list, tuple)):
        options["seeds"] = ",".join(str(seed_value) for seed_value in options["seeds"])
    if rungs is not None:
        options["rungs"] = ",".join(str(rung) for rung in rungs)
    options.update(samples=samples, sample_seed=seed, reduction=reduction, asynchronous=asynchronous, add=add)
    args += _option_args(options)
    return _sweep(*args).stdout.strip()


def run_search(folder, *, jobs=None, threads=None):
    """Runs the search's runs that are not finished (`morvane-tool sweep run`);
    a second call goes on where a stopped one left off. Returns the tool's
    console lines."""
    return _sweep("run", os.fspath(folder), *_option_args(dict(jobs=jobs, threads=threads))).stdout


def search_report(folder, *more, by=None):
    """The whole report of `morvane-tool sweep report --json` as a dict; with
    more folders, the sweeps over the same data ranked together (each
    configuration names its "sweep")."""
    folders = [os.fspath(f) for f in (folder, *more)]
    return json.loads(_sweep("report", *folders, "--json", *_option_args(dict(by=by))).stdout)


def leaderboard(folder, *more, by=None):
    """One row (a dict) per configuration, the best first: rank, config, its
    settings by name, runs, finished, validation_loss and accuracy (the means
    over its finished runs) and best_run; with more folders, ranked together,
    each row also naming its sweep. pandas.DataFrame(rows) makes it a
    table."""
    rows = []
    for configuration in search_report(folder, *more, by=by)["configurations"]:
        row = {"rank": configuration["rank"]}
        if "sweep" in configuration:
            row["sweep"] = configuration["sweep"]
        row["config"] = configuration["config"]
        row.update(configuration["settings"])
        row.update(runs=configuration["runs"], finished=configuration["finished"],
                   validation_loss=configuration["validation_loss"]["mean"],
                   accuracy=configuration["accuracy"]["mean"],
                   best_run=(configuration["best"] or {}).get("run"))
        rows.append(row)
    return rows


@dataclass(frozen=True)
class RateProbe:
    """What a rate probe suggests, from `morvane-tool sweep report`: the rate
    and the schedule to train with, the best configuration's best epoch of
    its epochs, where the rate lies among those probed ("lowest", "highest"
    or "inside": at an edge, probe further before trusting it), what ranked
    them (ranked_by) and the curve, one row per rate, lowest first:
    {"learning_rate": 0.001, "figure": 1.43} (pandas.DataFrame(curve) makes
    it a table)."""

    learning_rate: float
    schedule: str
    best_epoch: int
    epochs: int
    edge: str
    ranked_by: str
    curve: list

    def options(self):
        """The suggestion as train()'s options: learning_rate and schedule."""
        return {"learning_rate": self.learning_rate, "schedule": self.schedule}


def probe_rates(input, folder, low, high, *, epochs=None, jobs=None, threads=None, by=None, **options):
    """A rate probe in `folder`: plans one short run (2 epochs unless epochs=
    says otherwise) per rate 1eN and 3eN from `low` to `high`, two powers of
    ten (`morvane-tool sweep plan --probe-rates`), runs those not finished
    (`sweep run`, which lays them out itself unless jobs= or threads= is
    given) and returns the report's suggestion as a RateProbe. Other keyword
    options are sweep plan's (max_samples, folds, seeds, batch_size, ...).
    Raises SearchError when the tool refuses the plan or the report suggests
    nothing (fewer than three rates with a figure)."""
    if "seeds" in options and isinstance(options["seeds"], (list, tuple)):
        options["seeds"] = ",".join(str(seed_value) for seed_value in options["seeds"])
    args = ["plan", "--input", os.fspath(input), "--out", os.fspath(folder), "--probe-rates", f"{low!r}:{high!r}"]
    _sweep(*args, *_option_args(dict(options, epochs=epochs)))
    run_search(folder, jobs=jobs, threads=threads)
    report = search_report(folder, by=by)
    probe = report["rate_probe"]
    if probe is None:
        raise SearchError(f"the probe in {os.fspath(folder)} suggests no rate: fewer than three rates have a figure")
    return RateProbe(learning_rate=float(probe["learning_rate"]), schedule=probe["schedule"],
                     best_epoch=probe["best_epoch"], epochs=probe["epochs"], edge=probe["edge"],
                     ranked_by=report["ranked_by"],
                     curve=[{"learning_rate": float(point["learning_rate"]), "figure": point["figure"]}
                            for point in probe["curve"]])
