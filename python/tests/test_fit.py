"""MorvaneClassifier.fit in this process: the model and the epochs of
`morvane-tool train` on the same records and options, without a process or a
file."""
import json
import os
import signal
import subprocess
import tempfile
import threading

import numpy as np
import pytest

import morvane
from conftest import tool

# The figures that depend on the clock.
TIMED = {"seconds", "samples_per_second"}


@pytest.fixture(scope="module")
def records(tmp_path_factory):
    """240 synthetic records with classes 0 to 6, also as a training-data file."""
    folder = tmp_path_factory.mktemp("fit")
    tool("synth", "--out", folder / "all.mvd", "--count", 240, "--seed", 5)
    data = morvane.read_dataset(folder / "all.mvd")
    return np.asarray(data.features, np.float32), np.asarray(data.labels) - 1


def tool_run(tmp_path, X, y, options, validation=None, keep_best=False):
    """The tool's model bytes (its kept best with keep_best) and its epoch lines."""
    morvane.write_dataset(tmp_path / "train.mvd", X, y + 1)
    args = ["train", "--input", tmp_path / "train.mvd", "--output", tmp_path / "m.bin",
            "--metrics", tmp_path / "metrics.jsonl"]
    if validation is not None:
        morvane.write_dataset(tmp_path / "validation.mvd", validation[0], validation[1] + 1)
        args += ["--validation-data", tmp_path / "validation.mvd"]
    if keep_best:
        args += ["--keep-best", tmp_path / "best.bin"]
    for name, value in options.items():
        args += [f"--{name.replace('_', '-')}"] + ([] if value is True else [value])
    tool(*args)
    lines = [json.loads(line) for line in (tmp_path / "metrics.jsonl").read_text().splitlines()]
    epochs = [{k: v for k, v in line.items() if k not in TIMED | {"type"}} for line in lines if line["type"] == "epoch"]
    model = (tmp_path / ("best.bin" if keep_best else "m.bin")).read_bytes()
    return model, epochs, lines[-1]["reason"]


@pytest.mark.parametrize("params, options", [
    # The per-sample step, in file order, no validation.
    (dict(epochs=2), dict(epochs=2, no_validation=True)),
    # Mini-batch AdamW with warm-up and cosine, shuffled, on 3 threads (the tool's on 1).
    (dict(epochs=3, batch_size=16, optimizer="adamw", learning_rate=1e-3, weight_decay=0.01, schedule="cosine",
          warmup_epochs=0.5, final_rate=0.1, shuffle=7, threads=3, beta1=0.8, beta2=0.99, epsilon=1e-6),
     dict(epochs=3, batch_size=16, optimizer="adamw", learning_rate=1e-3, weight_decay=0.01, schedule="cosine",
          warmup_epochs=0.5, final_rate=0.1, shuffle=7, no_validation=True, threads=1, beta1=0.8, beta2=0.99,
          epsilon=1e-6)),
    # Hold-out validation, patience and the best epoch's model; momentum, step decay, another seed.
    (dict(epochs=6, learning_rate=3e-3, validation=True, patience=1, monitor="accuracy", keep_best=True,
          optimizer="momentum", momentum=0.8, batch_size=8, schedule="step", decay_every=0.5, decay_factor=0.7,
          seed=11),
     dict(epochs=6, learning_rate=3e-3, patience=1, monitor="accuracy", optimizer="momentum", momentum=0.8,
          batch_size=8, schedule="step", decay_every=0.5, decay_factor=0.7, seed=11)),
    # Reduce-on-plateau on accuracy, per-sample and shuffled.
    (dict(epochs=3, learning_rate=1e-3, validation=True, schedule="plateau", monitor="accuracy", shuffle=2,
          plateau_patience=1, decay_factor=0.5),
     dict(epochs=3, learning_rate=1e-3, schedule="plateau", monitor="accuracy", shuffle=2, plateau_patience=1,
          decay_factor=0.5)),
])
def test_fit_is_the_tools_run_bit_for_bit(records, tmp_path, params, options):
    X, y = records
    fitted = morvane.MorvaneClassifier(**params).fit(X, y)
    keep_best = params.get("keep_best", False) and params.get("validation", False)
    model, epochs, reason = tool_run(tmp_path, X, y, options, keep_best=keep_best)
    assert fitted.model_.to_bytes() == model
    assert [{k: v for k, v in epoch.items() if k not in TIMED} for epoch in fitted.history_] == epochs
    assert fitted.run_["status"] == reason
    if params.get("patience"):
        assert fitted.run_["status"] == "early_stop" and len(epochs) < params["epochs"], epochs
        assert fitted.run_["reason"] == "no improvement in accuracy for 1 epoch"


def test_fit_on_validation_arrays_keeps_the_best_epoch(records, tmp_path):
    X, y = records
    validation = (X[:60], y[:60])
    fitted = morvane.MorvaneClassifier(epochs=4, learning_rate=2e-3, validation_data=validation,
                                       monitor="accuracy", keep_best=True).fit(X[60:], y[60:])
    model, epochs, _ = tool_run(tmp_path, X[60:], y[60:], dict(epochs=4, learning_rate=2e-3, monitor="accuracy"),
                                validation=validation, keep_best=True)
    assert fitted.model_.to_bytes() == model
    assert [epoch["validation_records"] for epoch in fitted.history_] == [60] * 4
    assert fitted.run_["best"]["value"] == max(epoch["accuracy"] for epoch in epochs)
    assert fitted.score(*validation) == fitted.run_["best"]["value"]


def test_fit_starts_no_process_and_writes_no_file(records, monkeypatch):
    X, y = records

    def refused(*args, **kwargs):
        raise AssertionError("fit started a process or made a temporary file")

    for module, name in ((subprocess, "Popen"), (tempfile, "mkdtemp"), (tempfile, "mkstemp")):
        monkeypatch.setattr(module, name, refused)
    fitted = morvane.MorvaneClassifier(epochs=1, threads=1).fit(X, y)
    assert fitted.model_.predict(X[:3]).shape == (3,)


def test_callbacks_see_each_epoch_and_can_stop_the_fit(records):
    X, y = records
    seen = []
    fitted = morvane.MorvaneClassifier(epochs=2, validation=True, threads=1).fit(X, y, on_epoch=seen.append)
    assert seen == fitted.history_ and [epoch["epoch"] for epoch in seen] == [1, 2]
    assert seen[0]["best"] is True and seen[0]["validation_records"] == 24

    def fail(epoch):
        raise RuntimeError("stop here")

    seen.clear()
    with pytest.raises(RuntimeError, match="stop here"):
        morvane.MorvaneClassifier(epochs=50, threads=1).fit(X, y, on_epoch=lambda e: seen.append(e) or fail(e))
    assert len(seen) == 1

    # Ctrl-C (SIGINT to this process) part-way through the first epoch of a longer fit.
    seen.clear()
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        morvane.MorvaneClassifier(epochs=3, threads=1).fit(np.tile(X, (20, 1)), np.tile(y, 20), on_epoch=seen.append)
    timer.join()
    assert seen == []  # stopped inside its first epoch


@pytest.mark.parametrize("params, X_shape, error, reason", [
    (dict(), (10, 301), ValueError, r"features of shape \(10, 301\)"),
    (dict(validation_data=(np.zeros((4, 302)), [0, 1, 2])), (10, 302), ValueError, "validation labels of shape"),
    (dict(validation_data=(np.zeros((2, 302)), [0, 9])), (10, 302), ValueError, "validation label 9"),
    (dict(learning_rate=0), (10, 302), morvane.TrainingRefused, "learning_rate must be above 0"),
    (dict(batch_size=5000), (10, 302), morvane.TrainingRefused, "batch_size must be from 1 to 4096"),
    (dict(epochs=1.5), (10, 302), morvane.TrainingRefused, "epochs must be a whole number"),
    (dict(optimizer="lbfgs"), (10, 302), morvane.TrainingRefused, "optimizer needs sgd, momentum"),
    (dict(momentum=0.5), (10, 302), morvane.TrainingRefused, "momentum goes with optimizer"),
    (dict(optimizer="momentum", beta2=0.9), (10, 302), morvane.TrainingRefused, "beta2 goes with optimizer 'adam'"),
    (dict(schedule="cosine", decay_factor=0.5), (10, 302), morvane.TrainingRefused, "decay_factor goes with"),
    (dict(schedule="plateau"), (10, 302), morvane.TrainingRefused, "needs a validation"),
    (dict(shuffle=-1), (10, 302), morvane.TrainingRefused, "shuffle must be a whole number"),
    (dict(label_smoothing="0.1"), (10, 302), morvane.TrainingRefused, "label_smoothing must be a number"),
])
def test_bad_inputs_are_refused_before_training(params, X_shape, error, reason):
    with pytest.raises(error, match=reason):
        morvane.MorvaneClassifier(**params).fit(np.zeros(X_shape, np.float32), np.arange(X_shape[0]) % 7)


def test_non_finite_parameters_end_the_fit(records):
    X, y = records
    with pytest.raises(morvane.TrainingError, match="diverged"):
        morvane.MorvaneClassifier(epochs=1, threads=1).fit(np.full_like(X, 1e30), y)
