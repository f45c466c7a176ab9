"""Heatmaps of where a Haar-feature cascade spends its work, for numpy frames.

    import lumiscope, numpy
    cascade = lumiscope.Classifier("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")
    heatmap = cascade.heatmap(frame)   # frame: numpy.uint8, (height, width, 3) RGB, or grey
    lumiscope.set_threads(0)           # from now on, each scan uses every available core
    cascade = lumiscope.Classifier.from_bytes(xml_bytes)   # the text of a cascade file

The shared library liblumiscope is found through the LUMISCOPE_LIBRARY environment variable when
it is set, else beside this package, else where cmake --install put it beside an installed
package, else in the source tree's build/ directory, else on the system's library path.
"""

import collections
import ctypes
import logging
import os
import threading
import warnings
import weakref

import numpy

from . import _render, _scan
from . import _library
from ._library import _LOG_FN, _CascadeInfoStruct, _lib, library_path, version
from ._scan import (COLORMAPS, MODES, VIEWS, WINDOW_SKIPPED, IgnoredOptionWarning, Pass, ScanError,
                    ScanResult, TiltedFeaturesWarning)

__all__ = ["COLORMAPS", "MODES", "CascadeError", "CascadeInfo", "Classifier",
           "DEFAULT_MIN_FACE_FACTOR", "IgnoredOptionWarning", "Pass", "ScanError", "ScanResult",
           "TiltedFeaturesWarning", "VIEWS", "WINDOW_SKIPPED", "enable_logging", "disable_logging",
           "library_path", "render", "set_threads", "version"]

# The loaded library's version, "MAJOR.MINOR.PATCH" (lumiscope_version_string).
__version__ = _library.__version__

# The smallest window is the frame's height divided by it, in every host.
DEFAULT_MIN_FACE_FACTOR = 12

_scan.bind(_lib)
_render.bind(_lib)

# Looked up by _Scans when it releases a handle, which may be as late as interpreter exit.
_free = _lib.lumiscope_classifier_free


class CascadeError(Exception):
    """A cascade that cannot be read or used. The message is the library's: the file's path
    (none for a cascade from bytes), then why, e.g. "an LBP cascade: lumiscope reads
    Haar-feature cascades"."""


# How many scans the current thread is inside of: more than 0 only in a log record's handler,
# which the library calls on the scanning thread while it holds its logging lock.
_this_thread = threading.local()


def _scans_on_this_thread():
    return getattr(_this_thread, "scans", 0)


class _Scans:
    """The scans running on one library handle, and the release of that handle once it is
    closed and none runs. Shared by a Classifier and its finalizer, so it must not refer to the
    Classifier. The lock is held only to count, never during a scan."""

    def __init__(self, handle):
        self._handle = handle  # None once released
        self._closed = False
        self._running = 0
        self._changed = threading.Condition(threading.Lock())

    def enter(self):
        """Counts a scan in and returns the handle it may use until leave()."""
        with self._changed:
            if self._closed:
                raise ValueError("the classifier has been closed")
            self._running += 1
            _this_thread.scans = _scans_on_this_thread() + 1
            return self._handle

    def leave(self):
        with self._changed:
            _this_thread.scans -= 1
            self._running -= 1
            if self._closed and self._running == 0:
                self._release()

    @property
    def closed(self):
        with self._changed:
            return self._closed

    def close(self, wait=True):
        """Refuses new scans and releases the handle once the running ones have ended. With
        wait, returns only then, unless the calling thread is itself inside a scan (on any
        handle): it could be waiting for its own scan, or for one that needs the logging lock
        this thread holds, so it returns at once and the scan that ends last releases the
        handle."""
        with self._changed:
            self._closed = True
            if self._running == 0:
                self._release()
            elif wait and _scans_on_this_thread() == 0:
                while self._handle is not None:
                    self._changed.wait()

    def _release(self):  # with the lock held
        if self._handle is not None:
            _free(self._handle)
            self._handle = None
            self._changed.notify_all()


CascadeInfo = collections.namedtuple(
    "CascadeInfo", ["window_size", "stage_count", "layout", "weak_count", "feature_count",
                    "tilted_count"])
CascadeInfo.__doc__ = """What the library read of a cascade (Classifier.info).

window_size: the model window, (width, height) in pixels. stage_count, weak_count: its stages
and the weak classifiers of all of them. layout: "trainer" (opencv_traincascade's) or "older"
(OpenCV's older layout of trees). feature_count: the features of the cascade's list.
tilted_count: the features the file marks tilted (turned 45 degrees), which the specified mode
draws and evaluates upright and detector mode evaluates as OpenCV does."""
_LAYOUT_NAMES = {0: "trainer", 1: "older"}


def _info_of(handle):
    info = _CascadeInfoStruct()
    info.size = ctypes.sizeof(info)
    if _lib.lumiscope_classifier_info(handle, ctypes.byref(info)) != 0:
        raise CascadeError("the library cannot describe the loaded cascade")
    return CascadeInfo((info.window_width, info.window_height), info.stage_count,
                       _LAYOUT_NAMES.get(info.layout, str(info.layout)), info.weak_count,
                       info.feature_count, info.tilted_count)


def _load(load, *source):
    """A library handle from load(*source, message, message_size), or CascadeError."""
    message = ctypes.create_string_buffer(1024)
    handle = load(*source, message, len(message))
    if not handle:
        raise CascadeError(message.value.decode("utf-8", "replace"))
    return handle


def _reload(path, data):
    """Unpickles a Classifier: loads it again from its path, or from its bytes."""
    return Classifier(path) if data is None else Classifier.from_bytes(data)


class Classifier:
    """A loaded cascade: OpenCV cascade-trainer XML, or OpenCV's older layout whose trees are
    single splits. Read only, so threads may share one and scan with it at the same time.

    Classifier(path) loads a file; Classifier.from_bytes(data) loads the text of one held in
    memory. A classifier pickles (and copies) as where it came from: unpickled, in this process
    or another, it is loaded again from the same path (made absolute when it was loaded), or
    from the same bytes.

    close(), or leaving a `with` block, waits for the scans running on it in other threads,
    then releases the cascade; a scan started after close() raises ValueError (so do calls
    still queued in a thread pool), and a second close() does nothing. Collection releases it
    too: a running scan keeps the object alive, so it never comes under one. At interpreter
    exit a daemon thread may still be inside a scan: the cascade is then left to that scan,
    which releases it as it returns.
    """

    def __init__(self, path):
        path = os.fspath(path)
        self._open(_load(_lib.lumiscope_classifier_load, os.fsencode(path)),
                   os.path.abspath(path), None)

    @classmethod
    def from_bytes(cls, data):
        """Loads a cascade from the XML text of a cascade file, as bytes (or any bytes-like
        object), exactly as Classifier(path) loads the file. Writes no file."""
        if isinstance(data, str):
            raise TypeError("data must be bytes, not str: pass the file's bytes, or text.encode()")
        data = bytes(data)
        self = cls.__new__(cls)
        self._open(_load(_lib.lumiscope_classifier_load_buffer, data, len(data)), None, data)
        return self

    def _open(self, handle, path, data):
        self._handle = handle
        self._path = path
        self._data = data
        self._scans = _Scans(handle)
        try:
            self._info = _info_of(handle)
        except CascadeError:
            _free(handle)
            raise
        # Whether the tilted features have been said (TiltedFeaturesWarning), once per classifier.
        self._tilted_said = False
        self._tilted_lock = threading.Lock()
        # Runs on collection or at interpreter exit, whichever comes first; at exit, threads
        # still scanning are not waited for.
        self._finalizer = weakref.finalize(self, self._scans.close, False)

    def __reduce__(self):
        if self._scans.closed:
            raise ValueError("the classifier has been closed")
        return _reload, (self._path, self._data)

    def close(self):
        """Releases the cascade now rather than when the object is collected, once the scans
        running on it in other threads have ended; later scans raise ValueError. Called from
        within a scan (in a handler of the library's log records), it does not wait: the last
        scan on this classifier to end releases the cascade."""
        self._finalizer.detach()
        self._scans.close()

    @property
    def info(self):
        """A CascadeInfo: the model window, the counts of stages, weak classifiers, features and
        tilted features, and the layout the file was read in. Kept from the load, so also
        available after close()."""
        return self._info

    def _say_tilted(self, mode):
        """The first scan in the specified mode of a cascade with tilted features warns, at the
        caller of heatmap() or scan()."""
        if mode != "specified" or self._info.tilted_count == 0:
            return
        with self._tilted_lock:
            if self._tilted_said:
                return
            self._tilted_said = True
        name = self._path if self._path is not None else "the cascade"
        warnings.warn(f"{name} has tilted features ({self._info.tilted_count} of its "
                      f"{self._info.feature_count} features): the specified evaluation draws and "
                      "evaluates them upright; mode=\"detector\" evaluates them as OpenCV does",
                      TiltedFeaturesWarning, stacklevel=3)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def heatmap(self, frame, min_face_factor=DEFAULT_MIN_FACE_FACTOR, debug=False, *,
                channel_order="rgb"):
        """Returns the heatmap of a frame as a new C-contiguous numpy.uint8 array of shape
        (height, width, 3), through the library's scan_image; it equals
        scan(frame, min_face_factor, channel_order=channel_order).heatmap.

        frame: any frame scan() takes: numpy.uint8 of shape (height, width, 3) or (height, width,
            4) (the fourth byte is not read), or grey of shape (height, width) or (height, width,
            1); the pixels of each row packed, rows anywhere (a crop is fine). Any but a
            C-contiguous RGB frame is first copied as one.
        min_face_factor: the smallest window is height // min_face_factor pixels (at least 5).
        debug: also save the frame, as RGB, to /tmp/last_frame<N>.png.
        channel_order: "rgb", or "bgr" for frames from OpenCV; the heatmap comes back in the same
            order.

        scan_image cannot be cancelled: a Ctrl-C raises KeyboardInterrupt once it has returned
        (scan() stops part way).
        """
        if isinstance(frame, numpy.ndarray) and frame.ndim in (2, 3) and 0 in frame.shape[:2]:
            raise ValueError(f"frame must not be empty, its shape is {frame.shape}")
        _scan.frame_layout(frame, channel_order)
        if isinstance(min_face_factor, bool) or not isinstance(min_face_factor, (int, numpy.integer)):
            raise ValueError(f"min_face_factor must be an integer, not {min_face_factor!r}")
        # The library reads the low 32 bits and cannot divide by 0.
        if not 1 <= min_face_factor <= 0xFFFFFFFF:
            raise ValueError(f"min_face_factor must be from 1 to 4294967295, not {min_face_factor}")
        rgb = _scan.packed_rgb(frame, channel_order)  # the frame itself when it is packed RGB
        height, width = rgb.shape[:2]
        result = numpy.empty_like(rgb)
        handle = self._scans.enter()
        try:
            _lib.scan_image(handle, width, height, rgb.ctypes.data, result.ctypes.data,
                            rgb.nbytes, int(min_face_factor), 1 if debug else 0)
        finally:
            self._scans.leave()
        self._say_tilted("specified")
        return numpy.ascontiguousarray(result[:, :, ::-1]) if channel_order == "bgr" else result

    def scan(self, frame, min_face_factor=DEFAULT_MIN_FACE_FACTOR, *, views=("heatmap",),
             colormap="plasma", stages=None, window_sizes=None, threads=None, channel_order="rgb",
             min_neighbors=0, group_eps=0.2, progress=None, mode="specified", scale_factor=None,
             min_size=None, max_size=None):
        """Scans a frame and returns a ScanResult with the views asked for, as numpy arrays.

        frame: numpy.uint8 of shape (height, width, 3) or (height, width, 4) (the fourth byte is
            not read), or a grey frame of shape (height, width) or (height, width, 1), scanned as
            its level on every channel; the pixels of each row packed, rows anywhere (a crop is
            fine).
        min_face_factor: the smallest window is height // min_face_factor pixels (at least 5).
        channel_order: "rgb", or "bgr" for frames from OpenCV (cv2.imread, VideoCapture); the
            heatmap view comes back in the same order.
        views: names from VIEWS ("heatmap", "levels", "drawing", "work", "windows",
            "detections", "stages") or "all"; a view not asked for costs nothing. render()
            draws any of them as a picture.
        colormap: a name from COLORMAPS, with "-" or "_" ("nipy-spectral" or "nipy_spectral").
        stages: (first, end) or "first:end": only the firing features of those stages are
            drawn; windows still pass through every stage.
        window_sizes: (smallest, largest) or "smallest:largest": only those window sizes run
            (the specified mode's; detector mode has min_size and max_size).
        threads: threads for this scan, the calling one included (None: set_threads()'s count).
        min_neighbors, group_eps: detections grouped as OpenCV's groupRectangles groups them;
            min_neighbors 0 gives the raw accepted windows.
        mode: "specified" (the library's evaluation, heatmap()'s) or "detector": OpenCV's own
            detectMultiScale evaluation (variance-normalised windows), whose raw detections are
            detectMultiScale's with minNeighbors=0; scale_factor (default 1.2), min_size and
            max_size (square window sizes in pixels; default 0: from min_face_factor and the
            frame) are its settings.
        progress: called as progress(done, total) once per report, with the window positions
            evaluated; a true answer cancels the scan (ScanError "cancelled"). Ctrl-C at any
            moment of a scan on the main thread cancels it and raises KeyboardInterrupt once it
            has stopped (unless the program installed its own SIGINT handler).

        An option that cannot take effect gives one IgnoredOptionWarning: scale_factor, min_size
        or max_size in the specified mode, window_sizes in detector mode, stages whose first is
        past the cascade's last stage. A cascade with tilted features (see info) gives one
        TiltedFeaturesWarning, at the classifier's first scan in the specified mode (heatmap()'s
        included): that mode draws and evaluates them upright.
        With the default arguments, result.heatmap equals heatmap(frame).
        Raises ValueError for bad arguments and ScanError when the library refuses the scan.
        """
        handle = self._scans.enter()
        try:
            result = _scan.scan(_lib, handle, frame, min_face_factor, views, colormap, stages,
                                window_sizes, threads, channel_order, min_neighbors, group_eps,
                                progress, mode, scale_factor, min_size, max_size, stacklevel=2)
        finally:
            self._scans.leave()
        self._say_tilted(mode)
        return result


def render(result, view="heatmap", *, colormap="plasma", range=None, frame=None, overlay=1.0,
           channel_order="rgb", box_thickness=0, box_color=None):
    """A ScanResult's view as an (height, width, 3) uint8 picture, drawn by the library: the
    picture the command-line tool and the GStreamer element draw of the same scan.

    view: "heatmap", "levels" (grey), "drawing", "work", "stages" or "detections"; the result
        must hold its values (scan with views=("drawing",), ... or "all"; the heatmap view takes
        the levels, the drawing or the heatmap).
    colormap: a name from COLORMAPS.
    range: None (the view's own: the drawing's extremes, 0 to the most work, 0 to the stage
        count) or (min, max) / "min:max", held to for every frame of a video.
    frame: the scanned frame, under the picture (overlay) and the detections; in channel_order.
    overlay: the view's weight over the frame, 0 to 1, as OpenCV's addWeighted(frame,
        1 - overlay, view, overlay, 0) blends 8-bit pixels: with float32 weights a = 1 - overlay
        and b = overlay, each byte is frame * a + view * b (view * b a float32, the sum rounded
        once to float32), rounded to the nearest integer (ties to even), held to 0..255.
    channel_order: of the frame and of the picture returned, "rgb" or "bgr".
    box_thickness: the detections' outline width (0: the frame's shorter side / 240, at least 1),
        inside each box; box_color: (red, green, blue), default the colour map's brightest.
    Raises ValueError for bad arguments or a result without the view's values.
    """
    return _render.render(_lib, result, view, colormap, range, frame, overlay, channel_order,
                          box_thickness, box_color)


def set_threads(n):
    """Sets how many threads one scan may use, its calling thread included, and returns the
    count now in effect, as the library reports it (it caps the count at the processors
    available to the process).

    n: 1 (the default) scans on the calling thread alone; 0 means one thread per processor
    available to the process. The setting is process-wide and applies to the scans that start
    after it. Scans running at once in several Python threads share these threads between them
    rather than each bringing as many, so a thread pool of scans does not multiply the count.
    The heatmaps are the same for every count.
    """
    if isinstance(n, bool) or not isinstance(n, (int, numpy.integer)):
        raise ValueError(f"the thread count must be an integer, not {n!r}")
    # The library takes an unsigned 32-bit count.
    if not 0 <= n <= 0xFFFFFFFF:
        raise ValueError(f"the thread count must be from 0 to 4294967295, not {n}")
    return _lib.lumiscope_set_threads(int(n))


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
