"""Heatmaps of where a Haar-feature cascade spends its work, for numpy frames.

    import lumiscope, numpy
    cascade = lumiscope.Classifier("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")
    heatmap = cascade.heatmap(frame)   # frame: numpy.uint8, shape (height, width, 3), RGB

The shared library liblumiscope is found through the LUMISCOPE_LIBRARY environment variable when
it is set, else beside this package, else in the source tree's build/ directory, else on the
system's library path.
"""

import ctypes
import ctypes.util
import logging
import os
import pathlib
import weakref

import numpy

__all__ = ["CascadeError", "Classifier", "enable_logging", "disable_logging", "library_path"]


def _candidates():
    here = pathlib.Path(__file__).resolve().parent
    for directory in (here, here.parent.parent / "build"):
        for name in ("liblumiscope.so", "liblumiscope.so.0"):
            yield directory / name


def _load_library():
    override = os.environ.get("LUMISCOPE_LIBRARY")
    if override:
        try:
            return ctypes.CDLL(override), override
        except OSError as error:
            raise ImportError(f"LUMISCOPE_LIBRARY={override} cannot be loaded: {error}") from None
    for path in _candidates():
        if path.is_file():
            return ctypes.CDLL(str(path)), str(path)
    name = ctypes.util.find_library("lumiscope") or "liblumiscope.so.0"
    try:
        return ctypes.CDLL(name), name
    except OSError:
        raise ImportError(
            "liblumiscope was not found: set LUMISCOPE_LIBRARY to its path, put it beside the "
            "lumiscope package, build it in build/, or install it") from None


_lib, library_path = _load_library()

_lib.lumiscope_classifier_load.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
_lib.lumiscope_classifier_load.restype = ctypes.c_void_p
_lib.lumiscope_classifier_free.argtypes = [ctypes.c_void_p]
_lib.lumiscope_classifier_free.restype = None
_lib.scan_image.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_void_p,
                            ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint8]
_lib.scan_image.restype = None
_LOG_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p)
_lib.lumiscope_set_logger.argtypes = [_LOG_FN, ctypes.c_void_p, ctypes.c_int]
_lib.lumiscope_set_logger.restype = None

# Released with the handle by the finalizer; kept at module level so that it outlives every
# Classifier, even at interpreter shutdown.
_free = _lib.lumiscope_classifier_free


class CascadeError(Exception):
    """A cascade file that cannot be read or used; the message is the library's."""


class Classifier:
    """A loaded cascade (OpenCV cascade-trainer XML). Read only, so threads may share one."""

    def __init__(self, path):
        message = ctypes.create_string_buffer(1024)
        handle = _lib.lumiscope_classifier_load(os.fsencode(path), message, len(message))
        if not handle:
            raise CascadeError(message.value.decode("utf-8", "replace"))
        self._handle = handle
        self._release = weakref.finalize(self, _free, handle)

    def close(self):
        """Releases the cascade now rather than when the object is collected."""
        self._release()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def heatmap(self, frame, min_face_factor=4, debug=False):
        """Returns the heatmap of an RGB frame as a new numpy.uint8 array of the same shape.

        frame: a C-contiguous numpy.uint8 array of shape (height, width, 3), red first.
        min_face_factor: the smallest window is height // min_face_factor pixels (at least 5).
        debug: also save the frame as /tmp/last_frame<N>.png.
        """
        if not self._release.alive:
            raise ValueError("the classifier has been closed")
        if not isinstance(frame, numpy.ndarray):
            raise ValueError(f"frame must be a numpy array, not {type(frame).__name__}")
        if frame.dtype != numpy.uint8:
            raise ValueError(f"frame must have dtype uint8, not {frame.dtype}")
        if frame.ndim != 3 or frame.shape[2] != 3:
            raise ValueError(f"frame must have shape (height, width, 3), not {frame.shape}")
        if frame.shape[0] == 0 or frame.shape[1] == 0:
            raise ValueError(f"frame must not be empty, its shape is {frame.shape}")
        if not frame.flags.c_contiguous:
            raise ValueError("frame must be C-contiguous; pass numpy.ascontiguousarray(frame)")
        if isinstance(min_face_factor, bool) or not isinstance(min_face_factor, (int, numpy.integer)):
            raise ValueError(f"min_face_factor must be an integer, not {min_face_factor!r}")
        # The library reads the low 32 bits and cannot divide by 0.
        if not 1 <= min_face_factor <= 0xFFFFFFFF:
            raise ValueError(f"min_face_factor must be from 1 to 4294967295, not {min_face_factor}")
        height, width = frame.shape[:2]
        result = numpy.empty_like(frame)
        _lib.scan_image(self._handle, width, height, frame.ctypes.data, result.ctypes.data,
                        frame.nbytes, int(min_face_factor), 1 if debug else 0)
        return result


_LEVELS = {1: logging.ERROR, 2: logging.WARNING, 3: logging.INFO, 4: logging.DEBUG, 5: 5}


def _forward_record(_user_data, level, target, message):
    try:
        # "lumiscope_lib::sweepview" becomes the child logger "lumiscope_lib.sweepview".
        name = target.decode("utf-8", "replace").replace("::", ".")
        logging.getLogger(name).log(_LEVELS.get(level, logging.INFO),
                                    "%s", message.decode("utf-8", "replace"))
    except Exception:  # an exception must not cross back into the library
        pass


# The library holds a bare function pointer: this object must live as long as it is installed.
_forward_record_fn = _LOG_FN(_forward_record)


def enable_logging(level=logging.INFO):
    """Sends the library's log records to the logging module: loggers "lumiscope_lib" and
    "lumiscope_lib.sweepview", records from `level` up (the library logs at INFO)."""
    for number, python_level in sorted(_LEVELS.items(), reverse=True):
        if python_level >= level:
            _lib.lumiscope_set_logger(_forward_record_fn, None, number)
            return
    _lib.lumiscope_set_logger(_forward_record_fn, None, 0)


def disable_logging():
    """Stops the library's log records (the default)."""
    _lib.lumiscope_set_logger(_LOG_FN(), None, 0)
