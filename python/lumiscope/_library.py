"""The shared library liblumiscope: where it is found, and the types of the functions the package
calls directly (the scan's and the renderer's are declared by _scan and _render)."""

import ctypes
import ctypes.util
import os
import pathlib


def _candidates():
    here = pathlib.Path(__file__).resolve().parent
    directories = [here]
    try:
        # Written by cmake --install: the library's directory relative to the package's.
        from ._installed import LIBRARY_DIR
        directories.append(here / LIBRARY_DIR)
    except ImportError:
        pass
    directories.append(here.parent.parent / "build")
    for directory in directories:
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
_lib.lumiscope_classifier_load_buffer.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                                  ctypes.c_size_t]
_lib.lumiscope_classifier_load_buffer.restype = ctypes.c_void_p
_lib.lumiscope_classifier_free.argtypes = [ctypes.c_void_p]
_lib.lumiscope_classifier_free.restype = None
_lib.scan_image.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_void_p,
                            ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint8]
_lib.scan_image.restype = None
_LOG_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p)
_lib.lumiscope_set_logger.argtypes = [_LOG_FN, ctypes.c_void_p, ctypes.c_int]
_lib.lumiscope_set_logger.restype = None
_lib.lumiscope_set_threads.argtypes = [ctypes.c_uint]
_lib.lumiscope_set_threads.restype = ctypes.c_uint
_lib.lumiscope_version.argtypes = []
_lib.lumiscope_version.restype = ctypes.c_uint
_lib.lumiscope_version_string.argtypes = []
_lib.lumiscope_version_string.restype = ctypes.c_char_p

# The loaded library's version, "MAJOR.MINOR.PATCH" (lumiscope_version_string).
__version__ = _lib.lumiscope_version_string().decode("ascii")


def version():
    """The loaded library's version as (major, minor, patch), from lumiscope_version()."""
    number = _lib.lumiscope_version()
    return number // 10000, number // 100 % 100, number % 100


class _CascadeInfoStruct(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("window_width", ctypes.c_uint32),
                ("window_height", ctypes.c_uint32), ("stage_count", ctypes.c_uint32),
                ("layout", ctypes.c_uint32), ("weak_count", ctypes.c_uint64),
                ("feature_count", ctypes.c_uint64), ("tilted_count", ctypes.c_uint64)]


_lib.lumiscope_classifier_info.argtypes = [ctypes.c_void_p, ctypes.POINTER(_CascadeInfoStruct)]
_lib.lumiscope_classifier_info.restype = ctypes.c_int
