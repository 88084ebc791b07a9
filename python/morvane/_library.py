"""libmorvane through ctypes: found and loaded once, its functions declared here.

The library is looked for, in order, at the path in the environment variable
MORVANE_LIBRARY; beside this package where `cmake --install` put both (the
relative path is written into _installed.py at install time); and by the
system's loader (LD_LIBRARY_PATH, the ld.so cache) as libmorvane.so.1.
"""
import ctypes
import os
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


def _declare(library):
    library.morvane_load.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    library.morvane_load.restype = ctypes.c_void_p
    library.morvane_free.argtypes = [ctypes.c_void_p]
    library.morvane_free.restype = None
    float_p = ctypes.POINTER(ctypes.c_float)
    library.morvane_predict.argtypes = [ctypes.c_void_p, float_p, ctypes.c_size_t, float_p, float_p,
                                        ctypes.POINTER(ctypes.c_int32)]
    library.morvane_predict.restype = ctypes.c_int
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
