"""Training-data files: read memory-mapped, written byte for byte as the tool
writes them, whole or not at all; data frames both ways."""
import os

import numpy as np
import pandas as pd
import pytest

import morvane
from conftest import bits, tool


def test_read_dataset_maps_the_file_and_ignores_a_part_record(shared, tmp_path):
    data, _ = shared
    path = tmp_path / "data.mvd"
    path.write_bytes(data.read_bytes() + b"\x7f" * 100)
    read = morvane.read_dataset(path)
    assert read.features.shape == (700, 302) and read.features.dtype == np.float32
    assert read.labels.shape == (700,) and read.labels.dtype == np.int32
    assert isinstance(read.features.base, np.memmap) or isinstance(read.features, np.memmap)
    assert not read.features.flags.writeable
    assert read.names is None and read.label_name is None
    # The same values as the tool's CSV, which names no columns without a .names file.
    csv = pd.read_csv(pd.io.common.StringIO(tool("to-csv", "--in", data).stdout), dtype=np.float32)
    assert list(csv.columns[:2]) == ["f1", "f2"]
    np.testing.assert_array_equal(bits(csv.iloc[:, :302].to_numpy(np.float32)), bits(read.features))
    np.testing.assert_array_equal(csv["label"].fillna(0).to_numpy(), read.labels)  # label 0 is written empty


def test_write_dataset_gives_the_tools_bytes_and_names(shared, tmp_path):
    """from-csv of the tool's own CSV, with names, against write_dataset of the same records."""
    data, _ = shared
    records = morvane.read_dataset(data)
    names = [f"col {n}, \"q\"" if n % 50 == 0 else f"x{n}" for n in range(302)]
    ours = tmp_path / "ours.mvd"
    morvane.write_dataset(ours, records.features, records.labels, label_base=None, names=names, label_name="target")
    assert ours.read_bytes() == data.read_bytes()
    assert (tmp_path / "ours.mvd.names").read_text() == "\n".join(names + ["target"]) + "\n"
    csv = tmp_path / "ours.csv"
    tool("to-csv", "--in", ours, "--out", csv)
    theirs = tmp_path / "theirs.mvd"
    # Records with invalid labels do not import; write the valid ones both ways.
    valid = (records.labels >= 1) & (records.labels <= 7)
    frame = pd.read_csv(csv, dtype=str, keep_default_na=False)[valid]
    frame.to_csv(csv, index=False)
    tool("from-csv", "--in", csv, "--out", theirs)
    morvane.write_dataset(ours, records.features[valid], records.labels[valid], names=names, label_name="target")
    assert ours.read_bytes() == theirs.read_bytes()
    assert (tmp_path / "ours.mvd.names").read_bytes() == (tmp_path / "theirs.mvd.names").read_bytes()
    read = morvane.read_dataset(theirs)
    assert read.names == names and read.label_name == "target"
    # Without names, an old .names goes, as the tool's imports without a header do.
    morvane.write_dataset(ours, records.features, records.labels, label_base=None)
    assert not (tmp_path / "ours.mvd.names").exists()


def test_features_convert_alike_from_any_layout_and_dtype(tmp_path):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(40, 302)) * 1e3
    X[3, 7], X[4, 8], X[5, 9] = np.nan, np.inf, -0.0
    y = np.arange(40) % 7
    reference = tmp_path / "reference.mvd"
    morvane.write_dataset(reference, np.ascontiguousarray(X, np.float32), y, label_base=0)
    variants = {"float64": X, "fortran": np.asfortranarray(X), "strided": np.repeat(X, 2, axis=1)[:, ::2],
                "big-endian": X.astype(">f4"), "list": X.tolist(), "frame": pd.DataFrame(X)}
    for name, variant in variants.items():
        path = tmp_path / f"{name}.mvd"
        morvane.write_dataset(path, variant, y.astype(np.float64), label_base=0, names=None)
        assert path.read_bytes() == reference.read_bytes(), name
    assert morvane.read_dataset(reference).labels.tolist() == (y + 1).tolist()


@pytest.mark.parametrize("X, y, kwargs, error, message", [
    (np.zeros((2, 301)), [1, 2], {}, ValueError, r"shape \(2, 301\): expected \(n, 302\)"),
    (np.zeros(302), [1], {}, ValueError, r"shape \(302,\)"),
    (np.zeros((2, 302)), [1], {}, ValueError, r"labels of shape \(1,\): expected \(2,\)"),
    (np.zeros((2, 302)), [1, 0], {}, ValueError, r"label 0 of record 1 is not a class 1 to 7; .*label_base=0"),
    (np.zeros((2, 302)), [6, 7], {"label_base": 0}, ValueError, r"label 7 of record 1 is not a class 0 to 6"),
    (np.zeros((2, 302)), [1.0, 2.5], {}, ValueError, r"label 2.5 of record 1"),
    (np.zeros((2, 302)), [1.0, 2.0], {"label_base": None}, ValueError, r"as stored must be 32-bit integers"),
    (np.zeros((2, 302)), ["1", "2"], {}, TypeError, r"whole numbers, not <U1"),
    (np.zeros((2, 302), dtype=complex), [1, 2], {}, TypeError, r"real numbers, not complex128"),
    (np.zeros((2, 302)), [1, 2], {"names": ["a"] * 301}, ValueError, r"301 names: expected one for each"),
    (np.zeros((2, 302)), [1, 2], {"names": ["a\nb"] * 302}, ValueError, r"line break"),
])
def test_bad_records_are_refused_before_anything_is_written(tmp_path, X, y, kwargs, error, message):
    path = tmp_path / "out.mvd"
    with pytest.raises(error, match=message):
        morvane.write_dataset(path, X, y, **kwargs)
    assert os.listdir(tmp_path) == []


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    (tmp_path / "folder.mvd").mkdir()
    with pytest.raises(IsADirectoryError):
        morvane.write_dataset(tmp_path / "folder.mvd", np.zeros((3, 302)), [1, 2, 3])
    assert os.listdir(tmp_path) == ["folder.mvd"]
    # A write that fails half-way (here its source of bytes) keeps the old file.
    path = tmp_path / "kept.mvd"
    morvane.write_dataset(path, np.ones((1, 302)), [4])
    before = path.read_bytes()

    def failing_chunks():
        yield b"x" * 100
        raise RuntimeError("source failed")

    with pytest.raises(RuntimeError, match="source failed"):
        morvane.data.write_atomically(path, failing_chunks())
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["folder.mvd", "kept.mvd"]


def test_a_pipe_at_the_names_is_left_aside_without_waiting(tmp_path):
    path = tmp_path / "d.mvd"
    morvane.write_dataset(path, np.zeros((2, 302)), [1, 2])
    os.mkfifo(tmp_path / "d.mvd.names")
    with pytest.warns(UserWarning, match=r"d.mvd.names' is not a regular file; its column names are left aside"):
        data = morvane.read_dataset(path)
    assert data.names is None and data.features.shape == (2, 302)


def test_a_failed_data_write_leaves_the_old_records_with_their_old_names(tmp_path):
    path = tmp_path / "d.mvd"
    old_names = [f"old{n}" for n in range(302)]
    morvane.write_dataset(path, np.ones((2, 302)), [1, 2], names=old_names)
    before = (path.read_bytes(), (tmp_path / "d.mvd.names").read_bytes())

    class FailingRows(np.ndarray):  # the records' source fails part-way through the write
        def __getitem__(self, key):
            if isinstance(key, slice) and (key.start or 0) >= morvane.data.CHUNK:
                raise OSError(28, "No space left on device")
            return super().__getitem__(key)

    count = morvane.data.CHUNK + 1
    with pytest.raises(OSError, match="No space left"):
        morvane.write_dataset(path, np.zeros((count, 302)).view(FailingRows), [1] * count,
                              names=[f"new{n}" for n in range(302)])
    assert (path.read_bytes(), (tmp_path / "d.mvd.names").read_bytes()) == before
    assert sorted(os.listdir(tmp_path)) == ["d.mvd", "d.mvd.names"]


def test_read_dataset_errors_carry_the_reason(shared, tmp_path):
    _, model = shared
    with pytest.raises(morvane.DatasetError, match=r"cannot open training data '.*missing.mvd': No such file"):
        morvane.read_dataset(tmp_path / "missing.mvd")
    with pytest.raises(morvane.DatasetError, match=r"is not a training-data file \(bad or short 32-byte header\)"):
        morvane.read_dataset(model)
    os.mkfifo(tmp_path / "pipe.mvd")  # refused at once, not waited on
    with pytest.raises(morvane.DatasetError, match=r"'.*pipe.mvd': not a regular file"):
        morvane.read_dataset(tmp_path / "pipe.mvd")
    (tmp_path / "folder.mvd").mkdir()
    with pytest.raises(morvane.DatasetError, match=r"'.*folder.mvd': a folder, and mapping needs a regular file"):
        morvane.read_dataset(tmp_path / "folder.mvd")
    (tmp_path / "short.mvd").write_bytes(b"DTVM\x01\x00\x00")  # a header cut short, not a multiple of 4
    with pytest.raises(morvane.DatasetError, match=r"is not a training-data file \(bad or short 32-byte header\)"):
        morvane.read_dataset(tmp_path / "short.mvd")
    empty = tmp_path / "empty.mvd"
    morvane.write_dataset(empty, np.zeros((0, 302)), [])
    assert empty.stat().st_size == 32
    assert morvane.read_dataset(empty).features.shape == (0, 302)


def test_data_frames_both_ways(tmp_path):
    rng = np.random.default_rng(1)
    frame = pd.DataFrame(rng.normal(size=(30, 302)).astype(np.float32), columns=[f"px{n}" for n in range(302)])
    frame.insert(100, "label", np.arange(30) % 7)  # the label may stand anywhere
    data = morvane.from_dataframe(frame, label_base=0)
    assert data.names == [f"px{n}" for n in range(302)] and data.label_name == "label"
    assert data.labels.tolist() == (np.arange(30) % 7 + 1).tolist()
    path = tmp_path / "frame.mvd"
    morvane.write_dataset(path, data.features, data.labels, names=data.names, label_name=data.label_name)
    back = morvane.to_dataframe(path, label_base=0)
    pd.testing.assert_frame_equal(back, frame[data.names + ["label"]], check_dtype=False)
    assert back["label"].dtype.name == "Int32"
    # Unlabelled data: label 0 as stored, missing with another base.
    morvane.write_dataset(path, data.features[:3], None)
    assert morvane.to_dataframe(path)["label"].tolist() == [0, 0, 0]
    assert morvane.to_dataframe(path, label_base=0)["label"].isna().all()
    with pytest.raises(ValueError, match="no column named 'class'"):
        morvane.from_dataframe(frame, label="class")
    with pytest.raises(ValueError, match="303 feature columns besides the label, expected 302"):
        morvane.from_dataframe(frame.assign(extra=1.0))


def test_the_label_base_travels_with_the_data_as_from_csv_keeps_it(tmp_path):
    path = tmp_path / "d.mvd"
    X = np.zeros((7, 302), dtype=np.float32)
    morvane.write_dataset(path, X, np.arange(7), label_base=0)
    assert (tmp_path / "d.mvd.label-base").read_bytes() == b"0\n"
    morvane.write_dataset(path, X, np.arange(1, 8), label_base=1)
    assert not (tmp_path / "d.mvd.label-base").exists()
