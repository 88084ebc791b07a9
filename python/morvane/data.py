"""Training-data files (.mvd) and their column names (.mvd.names)."""
import os
import stat
import warnings
from typing import NamedTuple, Optional

import numpy as np

from ._files import Replacement, write_atomically
from ._library import CLASSES, FEATURES, DatasetError

MAGIC = 0x4D565444
HEADER = np.array([MAGIC, 1, FEATURES, CLASSES, 4 * FEATURES + 4, 0, 0, 0], dtype="<u4")
RECORD = np.dtype([("features", "<f4", (FEATURES,)), ("label", "<i4")])
CHUNK = 4096  # records converted and written at a time


class Dataset(NamedTuple):
    """A training-data file's records.

    features: float32 (n, 302), labels: int32 (n,) as stored (classes 1 to 7;
    any other label, such as 0 for unlabelled data, is a record the trainer
    skips); names: the 302 feature names and label_name the label's, from the
    file's .names beside it, or None."""
    features: np.ndarray
    labels: np.ndarray
    names: Optional[list] = None
    label_name: Optional[str] = None


def names_path(path):
    return os.fspath(path) + ".names"


def label_base_path(path):
    return os.fspath(path) + ".label-base"


def read_names(path):
    """(feature names, label name) from `path`.names, or (None, None) when
    there is none or it does not hold 303 lines."""
    sidecar = names_path(path)
    try:
        # Never waiting on a pipe or a device: only a regular file is read.
        fd = os.open(sidecar, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None, None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        if not stat.S_ISDIR(os.stat(sidecar).st_mode):
            warnings.warn(f"'{sidecar}' is not a regular file; its column names are left aside", stacklevel=3)
        return None, None
    with open(fd, "rb") as file:
        lines = file.read().decode("utf-8", "surrogateescape").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    if len(lines) != FEATURES + 1:
        return None, None
    return lines[:FEATURES], lines[FEATURES]


def read_dataset(path):
    """The records of the training-data file at `path`, memory-mapped: the
    features and labels are read-only views of the file (a strided view, as
    each record holds its label after its features), never a copy. A part
    record at the end is ignored, as the trainer ignores it. DatasetError
    when the file cannot be opened or has no training-data header."""
    path = os.fspath(path)
    try:
        # Without waiting on a pipe: only a regular file can be mapped.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise DatasetError(f"cannot open training data '{path}': {error.strerror}") from None
    status = os.fstat(fd)
    if not stat.S_ISREG(status.st_mode):  # before open(), which refuses a folder with its own error
        os.close(fd)
        what = "a folder" if stat.S_ISDIR(status.st_mode) else "not a regular file"
        raise DatasetError(f"cannot open training data '{path}': {what}, and mapping needs a regular file")
    with open(fd, "rb") as file:
        try:
            head = file.read(HEADER.nbytes)
        except OSError as error:
            raise DatasetError(f"cannot read training data '{path}': {error.strerror}") from None
        header = np.frombuffer(head, dtype="<u4") if len(head) == HEADER.nbytes else np.zeros(0, dtype="<u4")
        if header.size != HEADER.size or not np.array_equal(header[:5], HEADER[:5]):
            raise DatasetError(f"'{path}' is not a training-data file (bad or short 32-byte header)")
        count = (status.st_size - HEADER.nbytes) // RECORD.itemsize
        if count == 0:
            records = np.zeros(0, dtype=RECORD)
            records.flags.writeable = False
        else:  # the very file checked above, mapped
            records = np.memmap(file, dtype=RECORD, mode="r", offset=HEADER.nbytes, shape=(count,))
    names, label_name = read_names(path)
    return Dataset(records["features"], records["label"], names, label_name)


def stored_labels(y, count, label_base):
    """The labels as stored (1 to 7), from classes label_base to label_base + 6,
    or with label_base None as they are (any 32-bit integer)."""
    if y is None:
        return np.zeros(count, dtype="<i4")  # unlabelled: the trainer skips them
    y = np.asarray(y)
    if y.shape != (count,):
        raise ValueError(f"labels of shape {y.shape}: expected ({count},), one per record")
    if y.dtype.kind not in "iuf":
        raise TypeError(f"labels must be whole numbers, not {y.dtype}")
    if label_base is None:
        if y.dtype.kind == "f" or (y.dtype.kind in "iu" and (y.min(initial=0) < -2**31 or y.max(initial=0) >= 2**31)):
            raise ValueError("labels as stored must be 32-bit integers")
        return y.astype("<i4")
    low, high = label_base, label_base + CLASSES - 1
    bad = ~((y >= low) & (y <= high) & (y == np.floor(y)) if y.dtype.kind == "f" else (y >= low) & (y <= high))
    if bad.any():
        first = int(np.argmax(bad))
        raise ValueError(f"label {y[first]!r} of record {first} is not a class {low} to {high}"
                         + ("; for classes 0 to 6 give label_base=0" if label_base == 1 and y[first] == 0 else ""))
    return (y - (label_base - 1)).astype("<i4")


def write_dataset(path, X, y=None, *, label_base=1, names=None, label_name="label"):
    """Writes a training-data file of the records X (n, 302) with the classes
    y, numbered label_base to label_base + 6 (stored as 1 to 7); y None writes
    unlabelled records (label 0, which training skips and predict marks none).
    label_base=None writes y as it is, any 32-bit integer, as read_dataset
    gives the labels (a label outside 1 to 7 is a record training skips).
    Features are converted to float32 as Model.predict_proba converts them.

    names (302 feature names; default: X's columns when it is a DataFrame)
    go to `path`.names with label_name, as from-csv keeps a header's names;
    without names a `path`.names left from before is removed. Both files are
    written whole or not at all (a temporary file, synced, then renamed)."""
    from .model import as_features

    if names is None and hasattr(X, "columns"):
        names = [str(column) for column in X.columns]
    X = as_features(X)
    count = X.shape[0]
    labels = stored_labels(y, count, label_base)
    if names is not None:
        names = [str(name) for name in names]
        if len(names) != FEATURES:
            raise ValueError(f"{len(names)} names: expected one for each of the {FEATURES} features")
        for name in names + [label_name]:
            if "\n" in name or "\r" in name:
                raise ValueError(f"column name {name!r} holds a line break")

    def chunks():
        yield HEADER.tobytes()
        for first in range(0, count, CHUNK):
            end = min(first + CHUNK, count)
            records = np.empty(end - first, dtype=RECORD)
            records["features"] = X[first:end]
            records["label"] = labels[first:end]
            yield records.tobytes()

    # Both files are written whole before either is renamed, so a failed
    # write leaves the old pair; the old names go before the new records
    # come, and the new names after them, so no instant pairs records with
    # names that are not theirs.
    path = os.fspath(path)
    with Replacement(path) as records, Replacement(names_path(path)) as sidecar:
        records.write(chunks())
        if names is not None:
            text = "".join(name + "\n" for name in names + [label_name])
            sidecar.write([text.encode("utf-8", "surrogateescape")])
        try:
            os.unlink(names_path(path))
        except FileNotFoundError:
            pass
        records.commit()
        if names is not None:
            sidecar.commit()
    # The label base travels with the data, as from-csv keeps it: a one-line
    # sidecar for base 0, none for base 1 (a stale one is removed).
    if label_base == 0:
        write_atomically(label_base_path(path), [b"0\n"])
    else:
        try:
            os.unlink(label_base_path(path))
        except FileNotFoundError:
            pass


def from_dataframe(frame, *, label="label", label_base=1):
    """A Dataset from a pandas DataFrame: the column `label` holds the classes
    (label_base to label_base + 6; label=None for unlabelled data, label 0),
    the other 302 columns the features, by name. Write it with
    write_dataset(path, data.features, data.labels, names=data.names,
    label_name=data.label_name)."""
    if label is not None and label not in frame.columns:
        raise ValueError(f"no column named {label!r} in the data frame")
    feature_columns = [column for column in frame.columns if label is None or column != label]
    if len(feature_columns) != FEATURES:
        raise ValueError(f"the data frame has {len(feature_columns)} feature columns besides the label, "
                         f"expected {FEATURES}")
    X = as_float32(frame[feature_columns].to_numpy())
    y = None if label is None else frame[label].to_numpy()
    labels = stored_labels(y, X.shape[0], label_base)
    return Dataset(X, labels, [str(column) for column in feature_columns], "label" if label is None else str(label))


def as_float32(X):
    from .model import as_features

    return np.ascontiguousarray(as_features(X), dtype=np.float32)


def to_dataframe(data, *, label_base=1):
    """A pandas DataFrame of a Dataset (or of the training-data file at a
    path): the 302 named features (f1 to f302 without names) and the label
    column, classes numbered from label_base; a label outside the classes
    stays as stored with label_base 1 and is missing (<NA>) otherwise."""
    import pandas as pd

    if not isinstance(data, Dataset):
        data = read_dataset(data)
    names = data.names or [f"f{n}" for n in range(1, FEATURES + 1)]
    frame = pd.DataFrame(np.asarray(data.features), columns=names, copy=True)
    labels = np.asarray(data.labels)
    if label_base == 1:
        column = pd.Series(labels.copy(), dtype="int32")
    else:
        valid = (labels >= 1) & (labels <= CLASSES)
        column = pd.Series(labels + np.int32(label_base - 1), dtype="Int32")
        column[~valid] = pd.NA
    frame[data.label_name or "label"] = column.to_numpy() if label_base == 1 else column.array
    return frame
