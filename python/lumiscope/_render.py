"""lumiscope.render: a scan result's view as a picture, drawn by the library (lumiscope_render),
the same picture the command-line tool and the plugins draw of it."""

import ctypes

import numpy

from . import _scan

_u32 = ctypes.c_uint32
RENDER_VIEWS = {"heatmap": 0, "levels": 1, "drawing": 2, "work": 3, "stages": 4, "detections": 5}
_BOX_COLORMAP = 0xFFFFFFFF
_RGB, _BGR = 0, 1


class _RenderOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("view", _u32), ("colormap", _u32),
                ("use_range", _u32), ("range_min", ctypes.c_int64), ("range_max", ctypes.c_int64),
                ("overlay", ctypes.c_double), ("box_thickness", _u32), ("box_color", _u32),
                ("format", _u32), ("stride", ctypes.c_size_t)]


def bind(lib):
    """Declares the render call's argument and result types on the loaded library."""
    lib.lumiscope_render_options_init.argtypes = [ctypes.POINTER(_RenderOptions),
                                                  ctypes.c_size_t]
    lib.lumiscope_render_options_init.restype = None
    lib.lumiscope_render.argtypes = [ctypes.POINTER(_scan._Result), ctypes.POINTER(_scan._Frame),
                                     ctypes.POINTER(_RenderOptions), ctypes.c_void_p]
    lib.lumiscope_render.restype = ctypes.c_int


def _pointer(array, ctype):
    return ctypes.cast(array.ctypes.data, ctypes.POINTER(ctype)) if array is not None else None


def _c_result(result, keep):
    """A lumiscope_scan_result pointing into the arrays of a ScanResult (kept alive in keep)."""
    r = _scan._Result()
    r.size = ctypes.sizeof(_scan._Result)
    r.status = 0
    r.width, r.height = result.width, result.height
    r.stage_count = result.stage_count
    r.drawing_min, r.drawing_max = result.drawing_min, result.drawing_max

    def held(array, dtype):
        if array is None:
            return None
        array = numpy.ascontiguousarray(array, dtype=dtype)
        keep.append(array)
        return array

    heatmap = result.heatmap
    if heatmap is not None and result.channel_order == "bgr":
        heatmap = heatmap[:, :, ::-1]
    r.heatmap = _pointer(held(heatmap, numpy.uint8), ctypes.c_uint8)
    r.levels = _pointer(held(result.levels, numpy.uint8), ctypes.c_uint8)
    r.drawing = _pointer(held(result.drawing, numpy.int32), ctypes.c_int32)
    r.work = _pointer(held(result.work, numpy.uint64), ctypes.c_uint64)
    r.stages = _pointer(held(result.stages, numpy.uint32), _u32)
    if result.detections is not None and len(result.detections):
        boxes = held(numpy.stack([result.detections[name] for name in
                                  _scan.DETECTION_DTYPE.names], axis=1), numpy.uint32)
        r.detection_count = len(boxes)
        r.detections = ctypes.cast(boxes.ctypes.data, ctypes.POINTER(_scan._Detection))
    return r


def render(lib, result, view, colormap, value_range, frame, overlay, channel_order, box_thickness,
           box_color):
    """lumiscope.render's work (see lumiscope.render)."""
    if not isinstance(result, _scan.ScanResult):
        raise ValueError(f"result must be a ScanResult, not {type(result).__name__}")
    if view not in RENDER_VIEWS:
        raise ValueError(f"unknown view {view!r}; the views are {', '.join(RENDER_VIEWS)}")
    options = _RenderOptions()
    lib.lumiscope_render_options_init(ctypes.byref(options), ctypes.sizeof(_RenderOptions))
    options.view = RENDER_VIEWS[view]
    options.colormap = _scan.colormap_number(colormap)
    if value_range is not None:
        low, high = _scan._range(value_range, "range")
        if low is None or high is None or low > high:
            raise ValueError(f"range must be (min, max) with min not above max, not {value_range!r}")
        options.use_range = 1
        options.range_min, options.range_max = int(low), int(high)
    options.overlay = float(overlay)
    if not 0.0 <= options.overlay <= 1.0:
        raise ValueError(f"overlay must be from 0 to 1, not {overlay!r}")
    options.box_thickness = _scan._check_u32(box_thickness, "box_thickness")
    if box_color is not None:
        red, green, blue = (int(c) for c in box_color)
        if not all(0 <= c <= 255 for c in (red, green, blue)):
            raise ValueError(f"box_color must be three levels from 0 to 255, not {box_color!r}")
        options.box_color = (red << 16) | (green << 8) | blue
    if channel_order not in ("rgb", "bgr"):
        raise ValueError(f"channel_order must be 'rgb' or 'bgr', not {channel_order!r}")
    options.format = _BGR if channel_order == "bgr" else _RGB
    frame_struct = None
    if frame is not None:
        frame_struct = _scan.frame_layout(frame, channel_order)
        if (frame_struct.width, frame_struct.height) != (result.width, result.height):
            raise ValueError(f"the frame is {frame_struct.width} x {frame_struct.height}, the "
                             f"result {result.width} x {result.height}")
    keep = []
    c_result = _c_result(result, keep)
    out = numpy.empty((result.height, result.width, 3), dtype=numpy.uint8)
    status = lib.lumiscope_render(ctypes.byref(c_result),
                                  ctypes.byref(frame_struct) if frame_struct else None,
                                  ctypes.byref(options), out.ctypes.data)
    if status != 0:
        raise ValueError(f"the result has no {view} view to draw: scan it with "
                         f"views=({view!r},)")
    return out

