"""libmorvane through ctypes: found and loaded once, its functions declared here.

The library is looked for, in order, at the path in the environment variable
MORVANE_LIBRARY; beside this package where `cmake --install` put both (the
relative path is written into _installed.py at install time); and by the
system's loader (LD_LIBRARY_PATH, the ld.so cache) as libmorvane.so.1.
"""
import ctypes
import os
import signal
import threading

# The network's fixed shape: FEATURES -> HIDDEN1 ReLU -> HIDDEN2 ReLU -> CLASSES.
FEATURES = 302
HIDDEN1 = 3891
HIDDEN2 = 980
CLASSES = 7
SONAME = "libmorvane.so.1"


class MorvaneError(Exception):
    """An error reported by libmorvane or morvane-tool; str() is their reason."""


class ModelFileError(MorvaneError):
    """A model file that cannot be loaded or written: missing, damaged, of another shape."""


class DatasetError(MorvaneError):
    """A training-data file that cannot be read or written."""


_lock = threading.Lock()
_library = None


def _candidates():
    override = os.environ.get("MORVANE_LIBRARY")
    if override:
        return [override]
    found = []
    try:
        from . import _installed  # written by `cmake --install`
    except ImportError:
        pass
    else:
        found.append(os.path.normpath(os.path.join(os.path.dirname(__file__), _installed.LIBRARY)))
    found.append(SONAME)
    return found


OPTIMIZERS = ("sgd", "momentum", "nesterov", "adam", "adamw")  # MORVANE_OPTIMIZER_* in order
SCHEDULES = ("constant", "step", "cosine", "linear", "plateau")  # MORVANE_SCHEDULE_* in order
MONITORS = ("loss", "accuracy")  # MORVANE_MONITOR_* in order
TRAIN_COMPLETED, TRAIN_EARLY_STOP, TRAIN_STOPPED = 0, 1, 2
TRAIN_REFUSED, TRAIN_NO_MEMORY, TRAIN_DIVERGED = -1, -2, -3


class TrainOptions(ctypes.Structure):
    """morvane_train_options, field for field."""
    _fields_ = [("epochs", ctypes.c_int32), ("learning_rate", ctypes.c_float), ("label_smoothing", ctypes.c_float),
                ("max_samples", ctypes.c_uint64), ("validation", ctypes.c_int32), ("monitor", ctypes.c_int32),
                ("patience", ctypes.c_uint32), ("keep_best", ctypes.c_int32), ("shuffle", ctypes.c_int32),
                ("shuffle_seed", ctypes.c_uint32), ("seed", ctypes.c_uint32), ("threads", ctypes.c_int32),
                ("batch_size", ctypes.c_int32), ("optimizer", ctypes.c_int32), ("momentum", ctypes.c_float),
                ("beta1", ctypes.c_float), ("beta2", ctypes.c_float), ("epsilon", ctypes.c_float),
                ("weight_decay", ctypes.c_float), ("schedule", ctypes.c_int32), ("warmup_epochs", ctypes.c_float),
                ("final_rate", ctypes.c_float), ("decay_every", ctypes.c_float), ("decay_factor", ctypes.c_float),
                ("plateau_patience", ctypes.c_uint32)]


class Epoch(ctypes.Structure):
    """morvane_epoch, field for field."""
    _fields_ = [("epoch", ctypes.c_int32), ("trained", ctypes.c_uint64), ("train_loss", ctypes.c_double),
                ("validation_records", ctypes.c_uint64), ("correct", ctypes.c_uint64), ("accuracy", ctypes.c_double),
                ("validation_loss", ctypes.c_double), ("best", ctypes.c_int32), ("seconds", ctypes.c_double),
                ("samples_per_second", ctypes.c_double), ("learning_rate", ctypes.c_float)]


EPOCH_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Epoch), ctypes.c_void_p)
STOP_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)


def _declare(library):
    library.morvane_load.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    library.morvane_load.restype = ctypes.c_void_p
    library.morvane_free.argtypes = [ctypes.c_void_p]
    library.morvane_free.restype = None
    float_p = ctypes.POINTER(ctypes.c_float)
    library.morvane_predict.argtypes = [ctypes.c_void_p, float_p, ctypes.c_size_t, float_p, float_p,
                                        ctypes.POINTER(ctypes.c_int32)]
    library.morvane_predict.restype = ctypes.c_int
    int32_p = ctypes.POINTER(ctypes.c_int32)
    library.morvane_train_defaults.argtypes = [ctypes.POINTER(TrainOptions)]
    library.morvane_train_defaults.restype = None
    library.morvane_train.argtypes = [float_p, int32_p, ctypes.c_size_t, float_p, int32_p, ctypes.c_size_t,
                                      ctypes.POINTER(TrainOptions), EPOCH_CALLBACK, STOP_CALLBACK, ctypes.c_void_p,
                                      ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p, ctypes.c_size_t]
    library.morvane_train.restype = ctypes.c_int
    library.morvane_model_bytes.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    library.morvane_model_bytes.restype = ctypes.c_size_t
    library.morvane_version.argtypes = []
    library.morvane_version.restype = ctypes.c_char_p
    return library


def library():
    """The loaded library (ctypes releases the GIL during each call)."""
    global _library
    with _lock:
        if _library is None:
            reasons = []
            for candidate in _candidates():
                try:
                    _library = _declare(ctypes.CDLL(candidate))
                    break
                except OSError as error:
                    reasons.append(str(error))
            else:
                raise MorvaneError("cannot load libmorvane (set MORVANE_LIBRARY to its path): " + "; ".join(reasons))
        return _library


def version():
    """The library's version, the build's: "MAJOR.MINOR.PATCH"."""
    return library().morvane_version().decode()


def check(status, what):
    """Turns a library status into an exception: the one place that reads them."""
    if status == 0:
        return
    if status == -2:
        raise MemoryError(what + ": libmorvane ran out of memory")
    raise MorvaneError(f"{what}: libmorvane refused the call (status {status})")


def load(path):
    """A model handle for the file at `path`, or ModelFileError with the library's reason."""
    error = ctypes.create_string_buffer(1024)
    handle = library().morvane_load(os.fsencode(path), error, len(error))
    if not handle:
        raise ModelFileError(os.fsdecode(error.value))
    return handle


def free(handle):
    library().morvane_free(handle)


def predict(handle, features, count, scores, probabilities, classes):
    """morvane_predict on raw pointers (None for an output not wanted)."""
    check(library().morvane_predict(handle, features, count, scores, probabilities, classes), "morvane_predict")


def train_defaults():
    """A TrainOptions holding the library's defaults (morvane-tool train's)."""
    options = TrainOptions()
    library().morvane_train_defaults(ctypes.byref(options))
    return options


def train_in_memory(features, labels, validation, options, on_epoch):
    """morvane_train on float32 C-contiguous features and int32 labels 1 to 7
    (validation: such a pair, or None); on_epoch(Epoch) returns true to stop.
    Returns (status, handle, reason); handle is None on a negative status.

    An exception raised by on_epoch stops the run and is raised here. So is
    a Ctrl-C: while the library trains, SIGINT only marks a stop (the run
    ends at its next step), and once the call has returned the handler that
    was in place takes it (Python's raises KeyboardInterrupt)."""
    float_p, int32_p = ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_int32)
    val_features, val_labels = validation if validation is not None else (None, None)
    raised = []  # the callback's exception
    interrupted = []  # the SIGINT taken meanwhile

    def epoch_done(epoch, _):
        try:
            return int(bool(on_epoch(epoch.contents)))
        except BaseException as error:
            raised.append(error)
            return 1

    previous = None
    if threading.current_thread() is threading.main_thread():
        previous = signal.signal(signal.SIGINT, lambda signum, frame: interrupted.append((signum, frame)))
    handle = ctypes.c_void_p()
    error = ctypes.create_string_buffer(1024)
    try:
        status = library().morvane_train(
            features.ctypes.data_as(float_p), labels.ctypes.data_as(int32_p), len(labels),
            None if val_features is None else val_features.ctypes.data_as(float_p),
            None if val_labels is None else val_labels.ctypes.data_as(int32_p),
            0 if val_labels is None else len(val_labels), ctypes.byref(options), EPOCH_CALLBACK(epoch_done),
            STOP_CALLBACK(lambda _: int(bool(interrupted))), None, ctypes.byref(handle), error, len(error))
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    if (raised or interrupted) and status >= 0:
        free(handle.value)
    if raised:
        raise raised[0]
    if interrupted:
        if callable(previous):
            previous(*interrupted[0])
        elif previous != signal.SIG_IGN:
            raise KeyboardInterrupt
    return status, handle.value if status >= 0 else None, error.value.decode("utf-8", "replace")


def model_bytes(handle):
    """The model file's bytes of a library model."""
    size = library().morvane_model_bytes(handle, None, 0)
    data = ctypes.create_string_buffer(size)
    library().morvane_model_bytes(handle, data, size)
    return data.raw
