"""Classifier.scan: the library's scan with options and views (lumiscope_scan), as numpy arrays."""

import ctypes
import signal
import threading
import warnings

import numpy

_u32, _u64, _f64 = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_double

MODES = {"specified": 0, "detector": 1}
VIEWS = {"heatmap": 1, "levels": 2, "drawing": 4, "work": 8, "windows": 16, "detections": 32,
         "stages": 64}
# The names shown; each is also accepted with "_" for "-" (matplotlib's "nipy_spectral").
COLORMAPS = {"plasma": 0, "viridis": 1, "nipy-spectral": 2, "binary": 3}
_LAYOUTS = {("rgb", 3): 0, ("bgr", 3): 1, ("rgb", 4): 2, ("bgr", 4): 3}
_GREY = 4
_OK, _CANCELLED = 0, 5
# Pass.stages of a window cell detector mode steps over: not a window.
WINDOW_SKIPPED = 0xFFFFFFFF

_PROGRESS_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, _u64, _u64)


class _Frame(ctypes.Structure):
    _fields_ = [("width", _u32), ("height", _u32), ("pixels", ctypes.c_void_p),
                ("stride", ctypes.c_size_t), ("format", _u32)]


class _Options(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("min_face_factor", _u32), ("views", _u32),
                ("colormap", _u32), ("first_stage", _u32), ("end_stage", _u32),
                ("min_window", _u32), ("max_window", _u32), ("threads", _u32),
                ("min_neighbors", _u32), ("group_eps", _f64), ("progress", _PROGRESS_FN),
                ("progress_user_data", ctypes.c_void_p), ("mode", _u32),
                ("scale_factor", _f64), ("min_size", _u32), ("max_size", _u32)]


class _Pass(ctypes.Structure):
    _fields_ = [("window_size", _u32), ("scale", _f64), ("resampled_width", _u32),
                ("resampled_height", _u32), ("columns", _u32), ("rows", _u32),
                ("stages", ctypes.POINTER(_u32)), ("scores", ctypes.POINTER(_f64)),
                ("accepted", _u32), ("rejected", _u32), ("weak_evaluations", _u64)]


class _Detection(ctypes.Structure):
    _fields_ = [("x", _u32), ("y", _u32), ("width", _u32), ("height", _u32), ("pass_", _u32),
                ("neighbors", _u32)]


class _Result(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("status", ctypes.c_int),
                ("message", ctypes.c_char * 256), ("width", _u32), ("height", _u32),
                ("stage_count", _u32), ("accepted", ctypes.c_int32), ("rejected", ctypes.c_int32),
                ("heatmap", ctypes.POINTER(ctypes.c_uint8)),
                ("levels", ctypes.POINTER(ctypes.c_uint8)),
                ("drawing", ctypes.POINTER(ctypes.c_int32)), ("drawing_min", ctypes.c_int32),
                ("drawing_max", ctypes.c_int32), ("work", ctypes.POINTER(_u64)),
                ("pass_count", ctypes.c_size_t), ("passes", ctypes.POINTER(_Pass)),
                ("detection_count", ctypes.c_size_t),
                ("detections", ctypes.POINTER(_Detection)), ("internal", ctypes.c_void_p),
                ("pass_size", ctypes.c_size_t), ("detection_size", ctypes.c_size_t),
                ("stages", ctypes.POINTER(_u32))]


DETECTION_DTYPE = numpy.dtype([("x", "u4"), ("y", "u4"), ("width", "u4"), ("height", "u4"),
                               ("pass", "u4"), ("neighbors", "u4")])


def bind(lib):
    """Declares the scan call's argument and result types on the loaded library."""
    lib.lumiscope_scan_options_init.argtypes = [ctypes.POINTER(_Options), ctypes.c_size_t]
    lib.lumiscope_scan_options_init.restype = None
    lib.lumiscope_scan.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Frame),
                                   ctypes.POINTER(_Options), ctypes.POINTER(_Result)]
    lib.lumiscope_scan.restype = ctypes.c_int
    lib.lumiscope_scan_result_free.argtypes = [ctypes.POINTER(_Result)]
    lib.lumiscope_scan_result_free.restype = None


class IgnoredOptionWarning(UserWarning):
    """An option given to a scan that cannot take effect in it: scale_factor, min_size or
    max_size in the specified mode, window_sizes in detector mode, or stages that start past
    the cascade's last stage (nothing is drawn)."""


class TiltedFeaturesWarning(UserWarning):
    """A cascade with tilted features (turned 45 degrees) scanned in the specified mode, which
    draws and evaluates them upright; detector mode evaluates them as OpenCV does. Given once per
    classifier, at its first scan in the specified mode."""


class ScanError(RuntimeError):
    """A scan the library refused or could not finish; the message is the library's."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Pass:
    """One window size of a scan. With the windows view, stages and scores are arrays of shape
    (rows, columns): for the window at column x, row y of the resampled image, the stages it
    passed and the sum of the last stage evaluated on it; else they are None. In detector mode a
    cell the detector steps over is no window: its stages are WINDOW_SKIPPED and its score 0."""

    def __init__(self, p, windows):
        self.window_size = p.window_size
        self.scale = p.scale
        self.resampled_size = (p.resampled_width, p.resampled_height)
        shape = (p.rows, p.columns)
        count = p.rows * p.columns
        self.stages = self.scores = None
        if windows:
            self.stages = _copy(p.stages, count, numpy.uint32).reshape(shape)
            self.scores = _copy(p.scores, count, numpy.float64).reshape(shape)
        self.accepted, self.rejected, self.weak_evaluations = (
            (p.accepted, p.rejected, p.weak_evaluations) if windows else (None, None, None))

    def __repr__(self):
        return (f"Pass(window_size={self.window_size}, scale={self.scale!r}, "
                f"resampled_size={self.resampled_size})")


class ScanResult:
    """What a scan gave: the views asked for as numpy arrays (None for the others).

    heatmap: (height, width, 3) uint8, in the scan's channel_order: RGB, or BGR for a scan with
    channel_order="bgr" (grey frames included). levels: (height, width) uint8, the heatmap's grey
    levels. drawing: (height, width) int32, before normalisation; drawing_min and drawing_max
    are always set. work: (height, width) uint64, the weak classifiers evaluated by the windows
    covering each pixel. stages: (height, width) uint32, the most stages passed by a window of
    the smallest window size scanned covering each pixel. passes: one Pass per window size
    scanned. detections: a structured
    array with fields x, y, width, height, pass, neighbors. accepted, rejected: the frame's
    window counts; stage_count: the cascade's stages.
    """

    def __init__(self, r, views, channel_order="rgb"):
        height, width = r.height, r.width
        pixels = width * height
        self.width, self.height = width, height
        self.channel_order = channel_order
        self.stage_count = r.stage_count
        self.accepted, self.rejected = r.accepted, r.rejected
        self.drawing_min, self.drawing_max = r.drawing_min, r.drawing_max
        self.heatmap = (_copy(r.heatmap, pixels * 3, numpy.uint8).reshape(height, width, 3)
                        if r.heatmap else None)
        if self.heatmap is not None and channel_order == "bgr":
            self.heatmap = numpy.ascontiguousarray(self.heatmap[:, :, ::-1])
        self.levels = (_copy(r.levels, pixels, numpy.uint8).reshape(height, width)
                       if r.levels else None)
        self.drawing = (_copy(r.drawing, pixels, numpy.int32).reshape(height, width)
                        if r.drawing else None)
        self.work = (_copy(r.work, pixels, numpy.uint64).reshape(height, width)
                     if r.work else None)
        self.stages = (_copy(r.stages, pixels, numpy.uint32).reshape(height, width)
                       if r.stages else None)
        windows = bool(views & VIEWS["windows"])
        # The library's elements may be larger than the fields known here: step by its sizes.
        pass_size = _element_size(r.pass_size, _Pass)
        base = ctypes.cast(r.passes, ctypes.c_void_p).value
        self.passes = [Pass(_Pass.from_address(base + k * pass_size), windows)
                       for k in range(r.pass_count)]
        self.detections = None
        if views & VIEWS["detections"]:
            self.detections = numpy.zeros(r.detection_count, dtype=DETECTION_DTYPE)
            if r.detection_count:
                size = _element_size(r.detection_size, _Detection)
                data = (ctypes.c_uint8 * (r.detection_count * size)).from_address(
                    ctypes.cast(r.detections, ctypes.c_void_p).value)
                raw = numpy.ndarray((r.detection_count, 6), dtype=numpy.uint32, buffer=data,
                                    strides=(size, 4))
                for k, name in enumerate(DETECTION_DTYPE.names):
                    self.detections[name] = raw[:, k]


def _element_size(size, known):
    """The bytes from one element of a result's array to the next: the library's size, or the
    binding's own from a library too old to give one (0)."""
    if size == 0:
        return ctypes.sizeof(known)
    if size < ctypes.sizeof(known):
        name = known.__name__[1:].lower()
        raise RuntimeError(f"the library's {name} is {size} bytes, fewer than the "
                           f"{ctypes.sizeof(known)} this binding reads")
    return size


def _copy(pointer, count, dtype):
    if count == 0:
        return numpy.zeros(0, dtype=dtype)
    return numpy.ctypeslib.as_array(pointer, shape=(count,)).astype(dtype, copy=True)


def _view_bits(views):
    if isinstance(views, str):
        views = (views,)
    bits = 0
    for name in views:
        if name == "all":
            bits |= sum(VIEWS.values())
        elif name in VIEWS:
            bits |= VIEWS[name]
        else:
            raise ValueError(f"unknown view {name!r}; the views are {', '.join(VIEWS)} and all")
    return bits


def _range(value, name):
    """(low, high) from None, an int pair, or a slice-like 'A:B' string; None ends are open."""
    if value is None:
        return None, None
    if isinstance(value, str):
        low, sep, high = value.partition(":")
        if not sep:
            raise ValueError(f"{name} must look like A:B, not {value!r}")
        return (int(low) if low else None), (int(high) if high else None)
    low, high = value
    return low, high


def _check_u32(value, name, low=0):
    if isinstance(value, bool) or not isinstance(value, (int, numpy.integer)):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    if not low <= value <= 0xFFFFFFFF:
        raise ValueError(f"{name} must be from {low} to 4294967295, not {value}")
    return int(value)


def frame_layout(frame, channel_order):
    """The library's frame for a numpy array of shape (height, width, 3 or 4), or a grey one of
    shape (height, width) or (height, width, 1)."""
    if not isinstance(frame, numpy.ndarray):
        raise ValueError(f"frame must be a numpy array, not {type(frame).__name__}")
    if frame.dtype != numpy.uint8:
        raise ValueError(f"frame must have dtype uint8, not {frame.dtype}")
    if channel_order not in ("rgb", "bgr"):
        raise ValueError(f"channel_order must be 'rgb' or 'bgr', not {channel_order!r}")
    if frame.ndim == 2:
        frame = frame[:, :, numpy.newaxis]
    if frame.ndim != 3 or frame.shape[2] not in (1, 3, 4):
        raise ValueError(
            f"frame must have shape (height, width), (height, width, 1, 3 or 4), not {frame.shape}")
    channels = frame.shape[2]
    # Rows may be apart (a crop of a larger array); the pixels of a row must be packed.
    if frame.size and ((channels > 1 and frame.strides[2] != 1) or frame.strides[1] != channels
                       or frame.strides[0] <= 0):
        raise ValueError("frame rows must hold packed pixels; pass numpy.ascontiguousarray(frame)")
    layout = _GREY if channels == 1 else _LAYOUTS[(channel_order, channels)]
    return _Frame(frame.shape[1], frame.shape[0], frame.ctypes.data, frame.strides[0], layout)


def colormap_number(name):
    """The library's number of a colour map named as in COLORMAPS, "_" or "-" alike."""
    number = COLORMAPS.get(name.replace("_", "-")) if isinstance(name, str) else None
    if number is None:
        raise ValueError(f"unknown colormap {name!r}; the colour maps are {', '.join(COLORMAPS)}")
    return number


def packed_rgb(frame, channel_order):
    """A C-contiguous RGB copy of a frame frame_layout accepts: its grey level on every channel,
    or its first three channels, red first."""
    if frame.ndim == 2:
        frame = frame[:, :, numpy.newaxis]
    if frame.shape[2] == 1:
        return numpy.ascontiguousarray(numpy.repeat(frame, 3, axis=2))
    rgb = frame[:, :, :3]
    return numpy.ascontiguousarray(rgb[:, :, ::-1] if channel_order == "bgr" else rgb)


def _ignored(message, stacklevel):
    warnings.warn(message, IgnoredOptionWarning, stacklevel=stacklevel + 1)


class _CtrlC:
    """While a scan runs on the main thread with Python's own Ctrl-C handler in place, SIGINT
    only notes that it came: the progress callback then cancels the scan and scan() raises
    KeyboardInterrupt once the library has returned. Raised by Python's handler instead, the
    KeyboardInterrupt could come out inside the ctypes callback, where ctypes prints it and
    drops it. Another handler the program installed is left alone."""

    def __init__(self):
        self.noted = False
        self._previous = None

    def _note(self, _signum, _frame):
        self.noted = True

    def __enter__(self):
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self._previous = signal.signal(signal.SIGINT, self._note)
        return self

    def __exit__(self, *exc_info):
        if self._previous is not None and signal.getsignal(signal.SIGINT) == self._note:
            signal.signal(signal.SIGINT, self._previous)


def scan(lib, handle, frame, min_face_factor, views, colormap, stages, window_sizes, threads,
         channel_order, min_neighbors, group_eps, progress, mode="specified", scale_factor=None,
         min_size=None, max_size=None, stacklevel=1):
    """Classifier.scan's work once the handle is held (see Classifier.scan). Warnings are
    reported `stacklevel` frames above this function's caller."""
    f = frame_layout(frame, channel_order)
    options = _Options()
    lib.lumiscope_scan_options_init(ctypes.byref(options), ctypes.sizeof(_Options))
    options.min_face_factor = _check_u32(min_face_factor, "min_face_factor", 1)
    options.views = _view_bits(views)
    options.colormap = colormap_number(colormap)
    first, end = _range(stages, "stages")
    if first is not None:
        options.first_stage = _check_u32(first, "the first stage")
    if end is not None:
        options.end_stage = _check_u32(end, "the end stage")
    low, high = _range(window_sizes, "window_sizes")
    if low is not None:
        options.min_window = _check_u32(low, "the smallest window size")
    if high is not None:
        options.max_window = _check_u32(high, "the largest window size")
    if threads is not None:
        options.threads = _check_u32(threads, "threads")
    options.min_neighbors = _check_u32(min_neighbors, "min_neighbors")
    options.group_eps = float(group_eps)
    if mode not in MODES:
        raise ValueError(f"unknown mode {mode!r}; the modes are {', '.join(MODES)}")
    options.mode = MODES[mode]
    detector_settings = {"scale_factor": scale_factor, "min_size": min_size, "max_size": max_size}
    if scale_factor is not None:
        options.scale_factor = float(scale_factor)
    if min_size is not None:
        options.min_size = _check_u32(min_size, "min_size")
    if max_size is not None:
        options.max_size = _check_u32(max_size, "max_size")
    given = [name for name, value in detector_settings.items() if value is not None]
    if mode == "specified" and given:
        _ignored(f"{' and '.join(given)} ignored: {'it is' if len(given) == 1 else 'they are'} "
                 "detector mode's (mode=\"detector\"), not used by the specified mode",
                 stacklevel + 1)
    if mode == "detector" and window_sizes is not None:
        _ignored("window_sizes ignored: detector mode's window sizes are min_size and max_size",
                 stacklevel + 1)

    # The library calls back on this thread only. An exception of the caller's progress function
    # cancels the scan and is raised again once it has stopped; so is a Ctrl-C, noted by _CtrlC.
    raised = []
    result = _Result()
    result.size = ctypes.sizeof(_Result)
    with _CtrlC() as ctrl_c:
        def report(_user_data, done, total):
            try:
                if ctrl_c.noted or (progress is not None and progress(done, total)):
                    return 1
                return 1 if ctrl_c.noted else 0
            except BaseException as error:  # noqa: B902 -- whatever the caller's function raises
                raised.append(error)
                return 1

        callback = _PROGRESS_FN(report)
        if progress is not None or threading.current_thread() is threading.main_thread():
            options.progress = callback
        status = lib.lumiscope_scan(handle, ctypes.byref(f), ctypes.byref(options),
                                    ctypes.byref(result))
        try:
            message = result.message.decode("utf-8", "replace")
            scanned = (ScanResult(result, options.views, channel_order)
                       if status == _OK and not raised and not ctrl_c.noted else None)
        finally:
            lib.lumiscope_scan_result_free(ctypes.byref(result))
    if ctrl_c.noted:
        raise KeyboardInterrupt
    if raised:
        raise raised[0]
    if status == _CANCELLED:
        raise ScanError(status, "cancelled")
    if status != _OK:
        raise ScanError(status, message)
    if first is not None and first >= scanned.stage_count:
        _ignored(f"stages ignored: the cascade has {scanned.stage_count} stages (0 to "
                 f"{scanned.stage_count - 1}), none from {first} on, so nothing is drawn",
                 stacklevel + 1)
    return scanned
