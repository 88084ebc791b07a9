"""Training through `morvane-tool train`: its metrics streamed to a callback,
its exit codes turned into exceptions carrying its reason."""
import collections
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading

from ._library import MorvaneError


class TrainingError(MorvaneError):
    """The run failed (morvane-tool train exited 1, or was killed): str() is the
    tool's reason; exit_code, stderr (its whole standard error) and record (the
    run record it left, or None) say more."""

    def __init__(self, message, exit_code=None, stderr="", record=None):
        super().__init__(message)
        self.exit_code = exit_code
        self.stderr = stderr
        self.record = record


class TrainingRefused(TrainingError, ValueError):
    """A bad option or refused input (exit 2): nothing was read or written."""


class TrainingInterrupted(TrainingError):
    """The run was stopped by a signal (exit 3) after saving the model and its
    state: train(..., resume=True) with the same arguments goes on exactly."""


def tool_path():
    """morvane-tool: MORVANE_TOOL, else beside this package where `cmake
    --install` put both, else on PATH."""
    override = os.environ.get("MORVANE_TOOL")
    if override:
        return override
    try:
        from . import _installed
    except ImportError:
        pass
    else:
        installed = os.path.normpath(os.path.join(os.path.dirname(__file__), _installed.TOOL))
        if os.access(installed, os.X_OK):
            return installed
    found = shutil.which("morvane-tool")
    if found is None:
        raise MorvaneError("cannot find morvane-tool: put it on PATH or set MORVANE_TOOL to its path")
    return found


def _option_args(options):
    """The command-line arguments of train()'s options; None leaves the tool's default."""
    args = []
    for name, value in options.items():
        flag = "--" + name.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            args.append(flag)
        else:
            args += [flag, os.fspath(value) if isinstance(value, os.PathLike) else str(value)]
    return args


def read_record(output):
    """The run record beside the model file `output` (output.json), or None."""
    try:
        with open(os.fspath(output) + ".json", encoding="utf-8") as file:
            return json.load(file)
    except (OSError, ValueError):
        return None


def train(input, output, *, epochs=None, learning_rate=None, label_smoothing=None, max_samples=None,
          validation=True, resume=False, threads=None, metrics=None, keep_best=None, monitor=None, patience=None,
          validation_data=None, folds=None, fold=None, seed=None, shuffle=None, checkpoint_every=None,
          batch_size=None, optimizer=None, momentum=None, beta1=None, beta2=None, epsilon=None, weight_decay=None,
          schedule=None, warmup_epochs=None, final_rate=None, decay_every=None, decay_factor=None,
          plateau_patience=None, on_epoch=None, verbose=False):
    """Trains the model file `output` on the training-data file `input` with
    `morvane-tool train`, and returns its run record (output.json) as a dict.

    The options are the tool's, by the same names (None keeps its default):
    epochs, learning_rate, label_smoothing, max_samples, validation=False
    (--no-validation), resume, threads (a count or "auto"), keep_best (a
    file), monitor ("loss" or "accuracy"), patience, validation_data (a file),
    folds and fold, seed, shuffle (a seed), checkpoint_every (records);
    how each step learns: batch_size, optimizer ("sgd", "momentum",
    "nesterov", "adam", "adamw"), momentum, beta1, beta2, epsilon,
    weight_decay, schedule ("constant", "step", "cosine", "linear",
    "plateau"), warmup_epochs, final_rate, decay_every, decay_factor,
    plateau_patience.

    on_epoch(epoch) is called with each epoch's metrics as a dict as soon as
    the tool reports it (epoch, trained, train_loss, validation_records,
    correct, accuracy, validation_loss, best, seconds, samples_per_second,
    learning_rate: the rate of the epoch's first step); if
    it raises, the run is interrupted (saved, resumable) and the exception
    raised. `metrics` also keeps every metrics line in that file (JSON
    Lines), written by the tool as its --metrics, so it is checked as every
    output is (never the input, never through a link) and a resumed run
    goes on in it exactly. The tool's console lines go to sys.stderr with
    verbose=True.

    Errors: TrainingRefused (a bad option or input, nothing written),
    TrainingError (a failure while running), TrainingInterrupted (stopped by
    a signal after saving). Ctrl-C (KeyboardInterrupt) is passed on to the
    tool as SIGINT: the run saves the model and its state, then the
    KeyboardInterrupt goes on, and resume=True continues the run exactly.
    """
    options = dict(epochs=epochs, learning_rate=learning_rate, label_smoothing=label_smoothing,
                   max_samples=max_samples, no_validation=not validation, resume=resume, threads=threads,
                   keep_best=keep_best, monitor=monitor, patience=patience, validation_data=validation_data,
                   folds=folds, fold=fold, seed=seed, shuffle=shuffle, checkpoint_every=checkpoint_every,
                   batch_size=batch_size, optimizer=optimizer, momentum=momentum, beta1=beta1, beta2=beta2,
                   epsilon=epsilon, weight_decay=weight_decay, schedule=schedule, warmup_epochs=warmup_epochs,
                   final_rate=final_rate, decay_every=decay_every, decay_factor=decay_factor,
                   plateau_patience=plateau_patience)
    # The tool writes the metrics file itself, with the checks of every
    # output it writes, and copies each line to its standard output for us.
    command = [tool_path(), "train", "--input", os.fspath(input), "--output", os.fspath(output)]
    command += ["--metrics", "-"] if metrics is None else ["--metrics", os.fspath(metrics), "--echo-metrics"]
    command += _option_args(options)
    # Its own session: a Ctrl-C at the terminal reaches Python alone, which passes it on once.
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    errors = collections.deque(maxlen=200)

    def read_errors():
        for line in process.stderr:
            text = line.decode("utf-8", "replace")
            errors.append(text)
            if verbose:
                sys.stderr.write(text)
                sys.stderr.flush()

    # The metrics lines come through a queue, so that the main thread waits in
    # short steps and sees a Ctrl-C at once, whichever thread the signal hit.
    lines = queue.Queue()

    def read_lines():
        for line in process.stdout:
            lines.put(line)
        lines.put(None)

    readers = [threading.Thread(target=read_errors, daemon=True), threading.Thread(target=read_lines, daemon=True)]
    for reader in readers:
        reader.start()
    stopped = None  # the exception that stopped the run from this side
    try:
        try:
            while (line := _next_line(lines)) is not None:
                event = json.loads(line)
                if event.get("type") == "epoch" and on_epoch is not None:
                    on_epoch({key: value for key, value in event.items() if key != "type"})
        except BaseException as error:  # Ctrl-C, or the callback's own exception
            stopped = error
            _interrupt(process)
    finally:
        code = _wait(process)
        for reader in readers:
            reader.join()
        process.stdout.close()
        process.stderr.close()
    if stopped is not None:
        if code == 3:
            stopped.add_note(f"morvane-tool train saved {os.fspath(output)} and its state: "
                             "train(..., resume=True) with the same arguments goes on")
        raise stopped
    return _outcome(code, "".join(errors), output)


def _next_line(lines):
    while True:
        try:
            return lines.get(timeout=0.1)
        except queue.Empty:
            continue


def _wait(process):
    """The tool's exit code, waited for in short steps (a Ctrl-C meanwhile is seen)."""
    while True:
        try:
            return process.wait(timeout=0.1)
        except subprocess.TimeoutExpired:
            continue


def _interrupt(process):
    """SIGINT to the tool, then its end awaited; a further Ctrl-C meanwhile is
    passed on too."""
    while True:
        try:
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
            _wait(process)
            return
        except KeyboardInterrupt:
            continue


def _outcome(code, stderr, output):
    record = read_record(output)
    if code == 0:
        if record is None:
            raise TrainingError(f"morvane-tool train left no run record {os.fspath(output)}.json", code, stderr)
        return record
    # The tool's reason is its last line naming it (a usage hint may follow).
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    named = [line for line in lines if line.startswith("morvane-tool train:")]
    reason = (named or lines or [None])[-1]
    if code == 2:
        raise TrainingRefused(reason or "morvane-tool train refused its command line", code, stderr, record)
    if code == 3:
        raise TrainingInterrupted(reason or "morvane-tool train was interrupted", code, stderr, record)
    if code < 0:
        raise TrainingError(f"morvane-tool train was killed by signal {signal.Signals(-code).name}", code, stderr,
                            record)
    raise TrainingError(reason or f"morvane-tool train exited with {code}", code, stderr, record)
