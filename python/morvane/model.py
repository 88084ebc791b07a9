"""A trained model: scores, probabilities and classes bit for bit as
`morvane-tool predict` computes them, through libmorvane."""
import concurrent.futures
import ctypes
import math
import os
import stat
import tempfile
import threading

import numpy as np

from . import _library
from ._files import write_atomically
from ._library import CLASSES, FEATURES, HIDDEN1, HIDDEN2, ModelFileError

HEADER_BYTES = 28
# The parameters in file order: name and shape.
LAYOUT = (("w1", (HIDDEN1, FEATURES)), ("b1", (HIDDEN1,)), ("w2", (HIDDEN2, HIDDEN1)), ("b2", (HIDDEN2,)),
          ("w3", (CLASSES, HIDDEN2)), ("b3", (CLASSES,)))
PARAMETERS = sum(math.prod(shape) for _, shape in LAYOUT)
FILE_BYTES = HEADER_BYTES + 4 * PARAMETERS

# Records per library call: whole batches of 64 (the forward pass's batch),
# and few enough that a converted chunk stays small (about 2.5 MB).
CHUNK = 2048


def cpu_count():
    """The CPUs this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def as_features(X):
    """X as a 2-D array of shape (n, 302), not yet converted to float32.

    Accepted: any array-like (numpy array, memory map, pandas DataFrame, list
    of rows) of real numbers: floating point, integers or booleans. Anything
    else is a TypeError; any other shape a ValueError naming it."""
    if not isinstance(X, np.ndarray):
        X = np.asarray(X)
    if X.dtype.kind not in "fiub":
        raise TypeError(f"features must be real numbers, not {X.dtype}")
    if X.ndim != 2 or X.shape[1] != FEATURES:
        raise ValueError(f"features of shape {X.shape}: expected (n, {FEATURES}), one row of {FEATURES} "
                         f"features per record (one record: X.reshape(1, -1))")
    return X


def _pointer(array, ctype):
    return None if array is None else array.ctypes.data_as(ctypes.POINTER(ctype))


class Model:
    """A model file loaded for prediction. Load it with Model.load(path).

    Prediction runs the library's forward pass (one or a few records a call:
    the one-record pass, about a quarter of a millisecond for one record;
    more: in batches), so every output equals `morvane-tool predict`'s, bit
    for bit, whatever the thread count or the chunking. Features are used as they are (NaN and infinities included):

    - a float32 C-contiguous array (such as np.float32 data made with
      np.ascontiguousarray) is passed to the library without a copy;
    - anything else (float64, integers, booleans, a big-endian, strided or
      Fortran-ordered array, the features of read_dataset, a DataFrame) is
      converted to float32 (rounded to nearest, as numpy's astype) a chunk of
      2048 records at a time in each thread, so it is never copied whole.

    The calls release the GIL and run on `threads` threads (default: every
    CPU this process may use); a model may be used from several Python threads
    at once.
    """

    def __init__(self, handle, data, path):
        self._handle = handle
        self._data = data  # the file's bytes, header and parameters
        self.path = path
        # The calls under way, which close() waits for before it frees the
        # library's copy under them.
        self._calls = threading.Condition()
        self._in_flight = 0

    @classmethod
    def load(cls, path):
        """Loads the model file at `path`; ModelFileError with the library's
        reason when it is missing, damaged or of another shape."""
        path = os.fspath(path)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            fd = None
        if fd is not None and not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            fd = None
        if fd is None:
            _library.load(path)  # raises with the library's reason
            raise ModelFileError(f"cannot open model '{path}'")
        # The library loads the very file read here, even if a trainer renames a
        # checkpoint over the path meanwhile.
        with os.fdopen(fd, "rb") as file:
            data = file.read(FILE_BYTES)
            proc_path = f"/proc/self/fd/{fd}"
            try:
                handle = _library.load(proc_path if os.path.exists(proc_path) else path)
            except ModelFileError as error:
                raise ModelFileError(str(error).replace(proc_path, path)) from None
        return cls(handle, data, path)

    @classmethod
    def from_bytes(cls, data):
        """A model from the bytes of a model file (as Model.to_bytes gives)."""
        with tempfile.TemporaryDirectory(prefix="morvane-") as folder:
            path = os.path.join(folder, "model.bin")
            with open(path, "wb") as file:
                file.write(data)
            model = cls.load(path)
        model.path = None
        return model

    def to_bytes(self):
        """The model file's bytes: the header and the 5,000,000 parameters."""
        return bytes(self._data)

    def __reduce__(self):
        return (Model.from_bytes, (self.to_bytes(),))

    def close(self):
        """Releases the library's copy of the model once the calls under way
        in other threads have ended; later calls raise ValueError."""
        with self._calls:
            handle, self._handle = self._handle, None  # no call starts from here on
            self._calls.wait_for(lambda: self._in_flight == 0)
        if handle is not None:
            _library.free(handle)

    def __del__(self):
        if getattr(self, "_handle", None) is not None and getattr(self, "_calls", None) is not None:
            self.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"Model({self.path!r})" if self.path else "Model()"

    @property
    def weights(self):
        """The six parameter arrays in file order, w1 b1 w2 b2 w3 b3: read-only
        float32 views of the file's bytes (matrices row-major, a row per unit)."""
        arrays = {}
        offset = HEADER_BYTES
        for name, shape in LAYOUT:
            count = math.prod(shape)
            arrays[name] = np.frombuffer(self._data, dtype="<f4", count=count, offset=offset).reshape(shape)
            offset += 4 * count
        return arrays

    def save(self, path):
        """Writes the model file to `path` atomically (whole or not at all)."""
        write_atomically(path, [self._data])

    def scores(self, X, *, threads=None):
        """The raw scores, float32 of shape (n, 7); column k is class k + 1."""
        return self._run(X, threads, scores=True)[0]

    def predict_proba(self, X, *, threads=None):
        """The softmax probabilities, float32 of shape (n, 7); column k is class k + 1."""
        return self._run(X, threads, probabilities=True)[1]

    def predict(self, X, *, label_base=1, threads=None):
        """The predicted classes, int32 of shape (n,), numbered from label_base
        (1: classes 1 to 7 as stored; 0 for data imported with label base 0)."""
        classes = self._run(X, threads, classes=True)[2]
        if label_base != 1:
            classes += np.int32(label_base - 1)
        return classes

    def _run(self, X, threads, scores=False, probabilities=False, classes=False):
        with self._calls:
            if self._handle is None:
                raise ValueError("the model was closed")
            handle = self._handle
            self._in_flight += 1
        try:
            return self._run_on(handle, X, threads, scores, probabilities, classes)
        finally:
            with self._calls:
                self._in_flight -= 1
                self._calls.notify_all()

    def _run_on(self, handle, X, threads, scores, probabilities, classes):
        X = as_features(X)
        count = X.shape[0]
        outputs = (np.empty((count, CLASSES), np.float32) if scores else None,
                   np.empty((count, CLASSES), np.float32) if probabilities else None,
                   np.empty(count, np.int32) if classes else None)
        direct = X.dtype == np.float32 and X.dtype.isnative and X.flags.c_contiguous

        def run_chunk(first):
            end = min(first + CHUNK, count)
            features = X[first:end] if direct else np.ascontiguousarray(X[first:end], dtype=np.float32)
            sliced = [None if out is None else out[first:end] for out in outputs]
            _library.predict(handle, _pointer(features, ctypes.c_float), end - first,
                             _pointer(sliced[0], ctypes.c_float), _pointer(sliced[1], ctypes.c_float),
                             _pointer(sliced[2], ctypes.c_int32))

        if threads is not None and (isinstance(threads, bool) or int(threads) != threads or threads < 1):
            raise ValueError(f"threads must be a whole number from 1, not {threads!r}")
        starts = range(0, count, CHUNK)
        threads = min(cpu_count() if threads is None else int(threads), len(starts))
        if threads <= 1:
            for first in starts:
                run_chunk(first)
        else:
            with concurrent.futures.ThreadPoolExecutor(threads) as pool:
                for done in pool.map(run_chunk, starts):
                    pass
        return outputs

    def to_torch(self):
        """The network as a torch.nn.Sequential of Linear and ReLU layers, with
        the weights copied; it gives the scores (softmax them for probabilities).
        PyTorch adds its products in its own order, so it agrees with
        predict_proba to about 1e-6, not to the bit."""
        import torch

        weights = self.weights
        layers = [torch.nn.Linear(FEATURES, HIDDEN1), torch.nn.ReLU(), torch.nn.Linear(HIDDEN1, HIDDEN2),
                  torch.nn.ReLU(), torch.nn.Linear(HIDDEN2, CLASSES)]
        with torch.no_grad():
            for layer, (w, b) in zip(layers[::2], (("w1", "b1"), ("w2", "b2"), ("w3", "b3"))):
                layer.weight.copy_(torch.from_numpy(np.array(weights[w])))
                layer.bias.copy_(torch.from_numpy(np.array(weights[b])))
        return torch.nn.Sequential(*layers)
