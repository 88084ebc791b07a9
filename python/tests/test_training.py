"""Training from Python through morvane-tool train, and MorvaneClassifier
inside scikit-learn's model selection."""
import os
import signal
import threading

import numpy as np
import pandas as pd
import pytest

import morvane
from conftest import TRAIN, bits, run, tool

EPOCH_KEYS = {"epoch", "trained", "train_loss", "validation_records", "correct", "accuracy", "validation_loss",
              "best", "seconds", "samples_per_second", "learning_rate"}


@pytest.fixture(scope="module")
def frame(shared):
    """The shared records with valid labels, as a data frame with classes 0 to 6."""
    data = morvane.read_dataset(shared[0])
    valid = (data.labels >= 1) & (data.labels <= 7)
    table = pd.DataFrame(np.asarray(data.features)[valid][:420], columns=[f"px{n}" for n in range(302)])
    table["label"] = data.labels[valid][:420] - 1
    return table


def test_a_written_file_trains_as_the_same_csv_imported(frame, tmp_path):
    frame.to_csv(tmp_path / "train.csv", na_rep="nan")  # the NaN features as from-csv reads them
    tool("from-csv", "--in", tmp_path / "train.csv", "--out", tmp_path / "imported.mvd", "--label-base", 0)
    data = morvane.from_dataframe(frame, label_base=0)
    morvane.write_dataset(tmp_path / "written.mvd", data.features, data.labels, names=data.names)
    assert (tmp_path / "written.mvd").read_bytes() == (tmp_path / "imported.mvd").read_bytes()

    run(TRAIN, "--input", tmp_path / "imported.mvd", "--output", tmp_path / "trainer.bin", "--epochs", 2)
    epochs = []
    record = morvane.train(tmp_path / "written.mvd", tmp_path / "model.bin", epochs=2, threads=2,
                           on_epoch=epochs.append, metrics=tmp_path / "metrics.jsonl")
    assert (tmp_path / "model.bin").read_bytes() == (tmp_path / "trainer.bin").read_bytes()
    assert [epoch["epoch"] for epoch in epochs] == [1, 2]
    assert all(set(epoch) == EPOCH_KEYS for epoch in epochs)
    assert epochs[0]["trained"] + epochs[0]["validation_records"] == 420
    assert record["status"] == "completed" and record["epochs_trained"] == 2
    assert record["epochs"] == epochs
    assert record["names"] == data.names
    lines = (tmp_path / "metrics.jsonl").read_text().splitlines()
    assert len(lines) == 4 and '"type":"run"' in lines[0].replace(" ", "")


def test_ctrl_c_saves_and_resume_goes_on_to_the_same_model(frame, tmp_path):
    data = morvane.from_dataframe(frame, label_base=0)
    morvane.write_dataset(tmp_path / "d.mvd", data.features, data.labels)
    arguments = (tmp_path / "d.mvd", tmp_path / "m.bin")
    morvane.train(tmp_path / "d.mvd", tmp_path / "whole.bin", epochs=4, threads=1)

    # Stopped by the callback's own exception after the first epoch.
    def fail(epoch):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here") as stopped:
        morvane.train(*arguments, epochs=4, threads=1, on_epoch=fail)
    assert "resume=True" in stopped.value.__notes__[0]
    assert morvane.training.read_record(tmp_path / "m.bin")["status"] == "interrupted"

    # Ctrl-C (SIGINT to this process) while the resumed run trains its next epoch.
    reported = threading.Event()
    ctrl_c = threading.Thread(target=lambda: reported.wait() and os.kill(os.getpid(), signal.SIGINT))
    ctrl_c.start()
    with pytest.raises(KeyboardInterrupt):
        morvane.train(*arguments, epochs=4, threads=1, resume=True, on_epoch=lambda epoch: reported.set())
    ctrl_c.join()
    assert morvane.training.read_record(tmp_path / "m.bin")["status"] == "interrupted"

    record = morvane.train(*arguments, epochs=4, threads=1, resume=True)
    assert record["status"] == "completed"
    assert (tmp_path / "m.bin").read_bytes() == (tmp_path / "whole.bin").read_bytes()


def test_errors_carry_the_tools_reason_and_leave_nothing(shared, tmp_path):
    data, _ = shared
    unlabelled = tmp_path / "unlabelled.mvd"
    morvane.write_dataset(unlabelled, np.zeros((20, 302)))
    for options, error, code, reason in [
        ({"input": data, "epochs": 0}, morvane.TrainingRefused, 2,
         "morvane-tool train: --epochs needs a whole number from 1 to 2147483647, not '0'"),
        ({"input": data, "monitor": "speed"}, morvane.TrainingRefused, 2, "monitor"),
        ({"input": tmp_path / "missing.mvd"}, morvane.TrainingError, 1,
         f"morvane-tool train: cannot read training data '{tmp_path}/missing.mvd': No such file or directory"),
        ({"input": unlabelled}, morvane.TrainingError, 1, "has no valid record to train on"),
    ]:
        with pytest.raises(error) as raised:
            morvane.train(output=tmp_path / "m.bin", **options)
        assert raised.value.exit_code == code and reason in str(raised.value), str(raised.value)
        assert str(raised.value) in raised.value.stderr
        assert not (tmp_path / "m.bin").exists()


def test_the_metrics_file_is_the_tools_with_its_checks(shared, tmp_path):
    data, _ = shared
    before = data.read_bytes()
    with pytest.raises(morvane.TrainingRefused, match="is the input"):
        morvane.train(data, tmp_path / "m.bin", epochs=1, metrics=data)
    assert data.read_bytes() == before
    with pytest.raises(morvane.TrainingRefused, match="--epochs"):
        morvane.train(data, tmp_path / "m.bin", epochs=0, metrics=tmp_path / "refused.jsonl")
    assert not (tmp_path / "refused.jsonl").exists()  # nothing written by a refused run
    (tmp_path / "target.txt").write_text("kept\n")
    (tmp_path / "linked.jsonl").symlink_to(tmp_path / "target.txt")
    epochs = []
    morvane.train(data, tmp_path / "m.bin", epochs=1, threads=2, metrics=tmp_path / "linked.jsonl",
                  on_epoch=epochs.append)
    assert (tmp_path / "target.txt").read_text() == "kept\n"
    assert not (tmp_path / "linked.jsonl").is_symlink()
    lines = (tmp_path / "linked.jsonl").read_text().splitlines()
    assert len(lines) == 3 and len(epochs) == 1
    # Run again after it finished, the job changes nothing.
    model = (tmp_path / "m.bin").read_bytes()
    record = morvane.train(data, tmp_path / "m.bin", epochs=1, threads=2, metrics=tmp_path / "linked.jsonl",
                           resume=True)
    assert record["status"] == "completed" and (tmp_path / "m.bin").read_bytes() == model
    assert (tmp_path / "linked.jsonl").read_text().splitlines() == lines


@pytest.fixture(scope="module")
def xy(frame):
    return frame.drop(columns="label").to_numpy(np.float32), frame["label"].to_numpy()


def test_classifier_in_cross_validation_grid_search_and_pipeline(xy):
    from sklearn.model_selection import GridSearchCV, cross_val_score
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    X, y = xy
    scores = cross_val_score(morvane.MorvaneClassifier(epochs=2), X, y, cv=3)
    assert scores.shape == (3,) and ((scores > 0.2) & (scores <= 1)).all(), scores
    search = GridSearchCV(morvane.MorvaneClassifier(epochs=1), {"learning_rate": [5e-5, 1e-4]}, cv=2).fit(X, y)
    assert search.best_params_["learning_rate"] in (5e-5, 1e-4)
    assert set(search.predict(X)) <= set(range(7))
    pipeline = make_pipeline(StandardScaler(), morvane.MorvaneClassifier(epochs=1)).fit(X, y)
    assert pipeline.predict(X[:5]).shape == (5,)


def test_classifier_maps_any_labels_and_keeps_the_models_bits(xy):
    X, y = xy
    names = np.array(["coat", "dress", "bag", "shirt", "sandal", "boot", "trouser"])
    classifier = morvane.MorvaneClassifier(epochs=1, validation=True, patience=1).fit(X, names[y])
    assert list(classifier.classes_) == sorted(names)
    assert classifier.history_[0]["validation_records"] > 0
    model = classifier.model_
    assert np.array_equal(bits(classifier.predict_proba(X)), bits(model.predict_proba(X)))
    assert np.array_equal(classifier.predict(X), classifier.classes_[model.predict(X) - 1])
    assert classifier.score(X, names[y]) == np.mean(classifier.predict(X) == names[y])
    # Validation on records of its own: the kept model is the best epoch's.
    best = morvane.MorvaneClassifier(epochs=3, validation_data=(X[:100], names[y[:100]]), monitor="accuracy")
    best.fit(X[100:], names[y[100:]])
    assert [epoch["validation_records"] for epoch in best.history_] == [100] * 3
    assert best.score(X[:100], names[y[:100]]) == best.run_["best"]["value"]
    # Fewer labels: their columns, scaled to sum to 1.
    few = morvane.MorvaneClassifier(epochs=1).fit(X[y < 3], y[y < 3])
    probabilities = few.predict_proba(X)
    assert probabilities.shape == (len(X), 3)
    np.testing.assert_allclose(probabilities.sum(axis=1), 1, rtol=1e-6)
    with pytest.raises(ValueError, match="8 distinct labels"):
        morvane.MorvaneClassifier().fit(X[:8], np.arange(8))


def test_classifier_takes_the_mini_batch_settings_and_their_bits_do_not_depend_on_threads(xy):
    X, y = xy
    settings = dict(epochs=2, batch_size=16, optimizer="adamw", learning_rate=1e-3, weight_decay=0.01,
                    schedule="cosine", warmup_epochs=0.5, validation=True)
    one = morvane.MorvaneClassifier(threads=1, **settings).fit(X, y)
    three = morvane.MorvaneClassifier(threads=3, **settings).fit(X, y)
    assert one.run_["options"]["optimizer"] == "adamw" and one.run_["options"]["batch_size"] == 16
    rates = [epoch["learning_rate"] for epoch in one.history_]
    assert rates[0] != rates[1], rates  # the schedule moves the rate
    assert np.array_equal(bits(one.predict_proba(X)), bits(three.predict_proba(X)))
    with pytest.raises(morvane.TrainingRefused, match="momentum goes with optimizer .momentum. or .nesterov."):
        morvane.MorvaneClassifier(epochs=1, momentum=0.5).fit(X, y)
