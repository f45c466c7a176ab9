import ctypes
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy
import pytest

import lumiscope
from lumiscope import _scan
from conftest import cascade_path, make_frame


@pytest.fixture(scope="module")
def face():
    with lumiscope.Classifier(cascade_path("haarcascade_frontalface_default.xml")) as c:
        yield c


def test_default_scan_is_the_heatmap(face):
    frame = make_frame(120, 90)
    result = face.scan(frame, 6)
    assert numpy.array_equal(result.heatmap, face.heatmap(frame, 6))
    assert result.drawing is None and result.work is None and result.detections is None
    assert result.passes[0].window_size == 15 and result.passes[0].stages is None


def test_every_view_has_its_shape_and_agrees_with_the_others(face):
    frame = make_frame(160, 120)
    r = face.scan(frame, 8, views="all", threads=3)
    assert r.heatmap.shape == (120, 160, 3) and r.levels.shape == (120, 160)
    assert r.drawing.dtype == numpy.int32 and r.work.dtype == numpy.uint64
    assert (r.drawing.min(), r.drawing.max()) == (r.drawing_min, r.drawing_max)
    accepted = sum(int((p.stages == r.stage_count).sum()) for p in r.passes)
    assert accepted == r.accepted == len(r.detections)
    assert sum(p.stages.size for p in r.passes) == r.accepted + r.rejected
    first = r.passes[0]
    assert first.stages.shape == (first.resampled_size[1] - 24, first.resampled_size[0] - 24)
    assert r.work.max() > 0


def test_bgr_and_four_channel_frames_and_crops_scan_as_rgb(face):
    frame = make_frame(100, 80)
    expected = face.scan(frame, 5, views=("heatmap", "drawing"))
    bgr = numpy.ascontiguousarray(frame[..., ::-1])
    rgba = numpy.dstack([frame, numpy.full(frame.shape[:2], 7, numpy.uint8)])
    big = numpy.zeros((90, 130, 3), numpy.uint8)
    big[5:85, 20:120] = frame
    for got in (face.scan(rgba, 5, views=("heatmap", "drawing")),
                face.scan(big[5:85, 20:120], 5, views=("heatmap", "drawing"))):
        assert numpy.array_equal(got.heatmap, expected.heatmap)
        assert numpy.array_equal(got.drawing, expected.drawing)
    # A BGR frame gives its heatmap back in BGR.
    got = face.scan(bgr, 5, views=("heatmap", "drawing"), channel_order="bgr")
    assert numpy.array_equal(got.drawing, expected.drawing)
    assert numpy.array_equal(got.heatmap, expected.heatmap[..., ::-1])
    assert got.heatmap.flags.c_contiguous
    # Taken as RGB, the BGR frame has other grey levels, so another heatmap.
    assert not numpy.array_equal(face.scan(bgr, 5).heatmap, expected.heatmap)


def test_heatmap_takes_every_frame_that_scan_takes(face):
    rgb = make_frame(100, 80)
    grey = rgb[..., 1].copy()
    big = numpy.zeros((90, 130, 4), numpy.uint8)
    big[5:85, 20:120, :3] = rgb
    big_rgb = numpy.ascontiguousarray(big[..., :3])
    big_grey = numpy.zeros((90, 130), numpy.uint8)
    big_grey[5:85, 20:120] = grey
    frames = [
        (rgb, "rgb"),
        (numpy.ascontiguousarray(rgb[..., ::-1]), "bgr"),
        (numpy.dstack([rgb, numpy.full(rgb.shape[:2], 9, numpy.uint8)]), "rgb"),
        (numpy.dstack([rgb[..., ::-1], numpy.full(rgb.shape[:2], 9, numpy.uint8)]), "bgr"),
        (big_rgb[5:85, 20:120], "rgb"),   # crops: rows 130 pixels apart
        (big[5:85, 20:120], "rgb"),
        (grey, "rgb"),
        (grey[..., numpy.newaxis], "rgb"),
        (big_grey[5:85, 20:120], "bgr"),
    ]
    reference = face.heatmap(rgb, 5)
    for frame, order in frames:
        got = face.heatmap(frame, 5, channel_order=order)
        assert got.shape == (80, 100, 3) and got.flags.c_contiguous
        assert numpy.array_equal(got, face.scan(frame, 5, channel_order=order).heatmap)
        if frame.ndim == 3 and frame.shape[2] >= 3:
            assert numpy.array_equal(got, reference if order == "rgb" else reference[..., ::-1])
    assert len(numpy.unique(reference.reshape(-1, 3), axis=0)) > 20, "a flat heatmap proves little"


def test_the_default_factor_is_12_for_heatmap_and_scan(face):
    frame = make_frame(160, 240)
    assert lumiscope.DEFAULT_MIN_FACE_FACTOR == 12
    assert face.scan(frame).passes[0].window_size == 240 // 12
    assert numpy.array_equal(face.heatmap(frame), face.heatmap(frame, 12))
    assert numpy.array_equal(face.scan(frame).heatmap, face.heatmap(frame, 12))
    assert not numpy.array_equal(face.heatmap(frame), face.heatmap(frame, 4))
    # Detector mode's smallest window comes from the same factor.
    def detector_sizes(*factor):
        return [p.window_size for p in face.scan(frame, *factor, views="windows",
                                                 mode="detector").passes]
    assert detector_sizes() == detector_sizes(12) != detector_sizes(2)


def test_both_spellings_of_nipy_spectral_are_accepted(face):
    frame = make_frame(80, 60)
    assert "nipy-spectral" in lumiscope.COLORMAPS and "nipy_spectral" not in lumiscope.COLORMAPS
    dash = face.scan(frame, 6, colormap="nipy-spectral").heatmap
    assert numpy.array_equal(dash, face.scan(frame, 6, colormap="nipy_spectral").heatmap)
    assert not numpy.array_equal(dash, face.scan(frame, 6).heatmap)
    with pytest.raises(ValueError, match="plasma, viridis, nipy-spectral, binary$"):
        face.scan(frame, colormap="nipy spectral")


@pytest.mark.parametrize("kwargs, message", [
    ({"scale_factor": 1.1}, "^scale_factor ignored: it is detector mode's"),
    ({"min_size": 30, "max_size": 60}, "^min_size and max_size ignored: they are detector mode's"),
    ({"mode": "detector", "window_sizes": (20, 40)}, "^window_sizes ignored: detector mode's"),
    ({"stages": "30:40"}, "^stages ignored: the cascade has 25 stages .* none from 30 on"),
    ({"stages": (25, None), "mode": "detector"}, "^stages ignored: the cascade has 25 stages"),
])
def test_options_that_cannot_take_effect_warn_once(face, kwargs, message):
    frame = make_frame(120, 90)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = face.scan(frame, 6, views=("heatmap", "drawing"), **kwargs)
    assert len(caught) == 1, [str(w.message) for w in caught]
    assert caught[0].category is lumiscope.IgnoredOptionWarning
    assert issubclass(lumiscope.IgnoredOptionWarning, UserWarning)
    assert caught[0].filename == __file__  # reported at the caller's line
    assert re.search(message, str(caught[0].message)), str(caught[0].message)
    # Ignored indeed: the options change nothing but for stages, which leave nothing drawn.
    mode = kwargs.get("mode", "specified")
    plain = face.scan(frame, 6, views=("heatmap", "drawing"), mode=mode)
    if "stages" in kwargs:
        assert not got.drawing.any() and plain.drawing.any()
    else:
        assert numpy.array_equal(got.heatmap, plain.heatmap)


@pytest.mark.parametrize("kwargs", [
    {"mode": "detector", "scale_factor": 1.1, "min_size": 30, "max_size": 60},
    {"window_sizes": (20, 40)},
    {"stages": "24:40"},
    {"stages": "0:3", "mode": "detector"},
])
def test_options_that_take_effect_do_not_warn(face, kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        face.scan(make_frame(120, 90), 6, **kwargs)


def test_tilted_features_warn_once_at_the_first_scan_in_the_specified_mode():
    path = cascade_path("haarcascade_upperbody.xml")
    frame = make_frame(120, 90)
    expected = (f"{path} has tilted features (474 of its 2423 features): the specified evaluation "
                "draws and evaluates them upright; mode=\"detector\" evaluates them as OpenCV does")
    scans = {"heatmap": lambda c: c.heatmap(frame, 6), "scan": lambda c: c.scan(frame, 6)}
    for first, again in [("heatmap", "scan"), ("scan", "heatmap")]:
        upperbody = lumiscope.Classifier(path)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            # Neither detector mode nor a scan refused before it ran says it.
            upperbody.scan(frame, 6, mode="detector")
            with pytest.raises(ValueError):
                upperbody.scan(frame, 0)
            assert caught == []
            scans[first](upperbody)
            scans[again](upperbody)
            scans[first](upperbody)
        assert [str(w.message) for w in caught] == [expected], first
        assert caught[0].category is lumiscope.TiltedFeaturesWarning
        assert caught[0].filename == __file__  # reported at the caller's line
    assert issubclass(lumiscope.TiltedFeaturesWarning, UserWarning)
    # From bytes there is no path to name; each classifier says it once.
    with pytest.warns(lumiscope.TiltedFeaturesWarning, match="^the cascade has tilted features"):
        lumiscope.Classifier.from_bytes(pathlib.Path(path).read_bytes()).heatmap(frame, 6)
    # A cascade without tilted features says nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        eye = lumiscope.Classifier(cascade_path("haarcascade_eye.xml"))
        eye.heatmap(frame, 6)
        eye.scan(frame, 6)


def test_grey_frames_scan_as_their_level_on_every_channel(face):
    grey = make_frame(100, 80)[..., 1].copy()
    equal = numpy.ascontiguousarray(numpy.dstack([grey, grey, grey]))
    for mode in ("specified", "detector"):
        expected = face.scan(equal, 5, views=("heatmap", "drawing"), mode=mode)
        big = numpy.zeros((90, 130), numpy.uint8)
        big[5:85, 20:120] = grey
        for got in (face.scan(grey, 5, views=("heatmap", "drawing"), mode=mode),
                    face.scan(grey[..., numpy.newaxis], 5, views=("heatmap", "drawing"), mode=mode),
                    face.scan(big[5:85, 20:120], 5, views=("heatmap", "drawing"), mode=mode)):
            assert numpy.array_equal(got.heatmap, expected.heatmap)
            assert numpy.array_equal(got.drawing, expected.drawing)
    with pytest.raises(ValueError, match="shape"):
        face.scan(numpy.zeros((10, 10, 2), numpy.uint8))


def test_options_narrow_the_scan(face):
    frame = make_frame(160, 120)
    whole = face.scan(frame, 8, views=("drawing", "windows"))
    some = face.scan(frame, 8, views=("drawing", "windows"), stages="0:3", window_sizes=(16, 30))
    assert [p.window_size for p in some.passes] == [
        p.window_size for p in whole.passes if 16 <= p.window_size <= 30]
    # The windows do not depend on which stages draw.
    by_size = {p.window_size: p for p in whole.passes}
    for p in some.passes:
        assert numpy.array_equal(p.stages, by_size[p.window_size].stages)
    assert not numpy.array_equal(some.drawing, whole.drawing)
    viridis = face.scan(frame, 8, colormap="viridis", views=("heatmap", "levels"))
    plasma = face.scan(frame, 8, views=("heatmap", "levels"))
    assert numpy.array_equal(viridis.levels, plasma.levels)
    assert not numpy.array_equal(viridis.heatmap, plasma.heatmap)


@pytest.mark.parametrize("kwargs, message", [
    ({"views": "edges"}, "unknown view 'edges'"),
    ({"colormap": "jet"}, "unknown colormap 'jet'"),
    ({"channel_order": "grb"}, "channel_order"),
    ({"min_face_factor": 0}, "min_face_factor must be from 1"),
    ({"stages": "3"}, "stages must look like A:B"),
    ({"threads": -1}, "threads must be from 0"),
])
def test_bad_arguments_raise_value_error(face, kwargs, message):
    with pytest.raises(ValueError, match=message):
        face.scan(make_frame(40, 30), **kwargs)


def test_library_refusals_raise_scan_error(face):
    with pytest.raises(lumiscope.ScanError, match="first_stage 4 is after end_stage 2"):
        face.scan(make_frame(40, 30), stages=(4, 2))
    with pytest.raises(lumiscope.ScanError, match="no pixels"):
        face.scan(numpy.zeros((0, 10, 3), numpy.uint8))


@pytest.mark.parametrize("mode", ["specified", "detector"])
@pytest.mark.parametrize("threads", [1, 3])
def test_progress_is_called_once_per_report(face, mode, threads):
    calls = []
    face.scan(make_frame(320, 240), 8, mode=mode, threads=threads,
              progress=lambda done, total: calls.append((done, total)))
    assert len(calls) > 5
    repeated = [a for a, b in zip(calls, calls[1:]) if a == b]
    assert repeated == []
    assert all(a[0] < b[0] for a, b in zip(calls, calls[1:]))


def test_progress_reaches_the_total_and_cancels(face):
    frame = make_frame(200, 150)
    calls = []
    face.scan(frame, 10, progress=lambda done, total: calls.append((done, total)))
    assert calls and calls[-1][0] == calls[-1][1] > 0
    with pytest.raises(lumiscope.ScanError, match="cancelled"):
        face.scan(frame, 10, progress=lambda done, total: True)


def test_ctrl_c_cancels_a_scan_and_raises_keyboard_interrupt(face):
    # The first report sends SIGINT to this process: the scan notes it, the callback cancels the
    # scan, and the remaining bands are not reported.
    assert threading.current_thread() is threading.main_thread()
    frame = make_frame(320, 240)
    reports = []

    def interrupt_once(done, total):
        reports.append(done)
        if len(reports) == 1:
            os.kill(os.getpid(), signal.SIGINT)

    full = []
    face.scan(frame, 12, progress=lambda done, total: full.append(done))
    with pytest.raises(KeyboardInterrupt):
        face.scan(frame, 12, progress=interrupt_once)
    assert len(reports) < len(full)
    assert reports[-1] < full[-1]


# A child scanning in a loop that goes on after a ScanError, as a program that skips the frames it
# cannot scan would.
SCAN_FOREVER = f"""
import sys
sys.path[:0] = [{str(pathlib.Path(lumiscope.__file__).resolve().parents[1])!r},
                {str(pathlib.Path(__file__).resolve().parent)!r}]
import lumiscope
from conftest import make_frame

classifier = lumiscope.Classifier({cascade_path("haarcascade_frontalface_default.xml")!r})
frame = make_frame(320, 240)
threads = int(sys.argv[1])
print("ready", flush=True)
while True:
    try:
        classifier.scan(frame, 8, threads=threads)
    except lumiscope.ScanError:
        continue
"""


def test_ctrl_c_from_outside_at_any_moment_raises_keyboard_interrupt():
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    children = [subprocess.Popen([sys.executable, "-c", SCAN_FOREVER, str(1 + k % 2)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for k in range(6)]
    try:
        for child in children:
            assert child.stdout.readline() == "ready\n", child.stderr.read()
        for child in children:
            time.sleep(rng.uniform(0.0, 0.3))  # a moment anywhere in some scan
            child.send_signal(signal.SIGINT)
        deadline = time.monotonic() + 20
        for k, child in enumerate(children):
            try:
                _, stderr = child.communicate(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pytest.fail(f"child {k} went on scanning after Ctrl-C (seed {seed})")
            assert "Exception ignored" not in stderr, f"seed {seed}: {stderr}"
            assert stderr.rstrip().endswith("KeyboardInterrupt"), f"seed {seed}: {stderr}"
            assert child.returncode == -signal.SIGINT, f"seed {seed}: {stderr}"
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()


def test_show_views_masks_the_cells_detector_mode_steps_over(face):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import lumiscope.plot

    frame = make_frame(160, 120)
    result = face.scan(frame, 4, views="windows", mode="detector")
    stages = result.passes[0].stages
    skipped = stages == lumiscope.WINDOW_SKIPPED
    assert skipped.any() and (~skipped).any()
    figure = lumiscope.plot.show_views(frame, result, views=["stages"])
    image = figure.axes[1].images[0]
    shown = image.get_array()
    assert numpy.array_equal(numpy.ma.getmaskarray(shown), skipped)
    colours = image.to_rgba(shown)
    assert (colours[skipped][:, 3] == 0).all() and (colours[~skipped][:, 3] == 1).all()
    assert image.get_clim() == (0, result.stage_count)
    assert int(shown.max()) <= result.stage_count


def test_show_views_draws_each_view_with_its_colour_bar(face):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import lumiscope.plot

    frame = make_frame(120, 90)
    result = face.scan(frame, 6, views="all")
    figure = lumiscope.plot.show_views(frame, result)
    titles = [ax.get_title() for ax in figure.axes]
    assert titles[:2] == ["frame", "heatmap"] and "drawing" in titles and "work" in titles
    drawing = figure.axes[titles.index("drawing")].images[0]
    assert drawing.get_clim() == (result.drawing_min, result.drawing_max)
    with pytest.raises(ValueError, match="no drawing view"):
        lumiscope.plot.show_views(frame, face.scan(frame, 6), views=["drawing"])
    # Both spellings of a map name; a BGR scan's heatmap is shown in RGB as the frame is.
    bgr = numpy.ascontiguousarray(frame[..., ::-1])
    for name in ("nipy-spectral", "nipy_spectral"):
        figure = lumiscope.plot.show_views(bgr, face.scan(bgr, 6, views="all", channel_order="bgr"),
                                           colormap=name, channel_order="bgr")
        axes = {ax.get_title(): ax for ax in figure.axes}
        assert axes["drawing"].images[0].get_cmap().name == "nipy_spectral"
        assert numpy.array_equal(axes["heatmap"].images[0].get_array(), result.heatmap)
        assert numpy.array_equal(axes["frame"].images[0].get_array(), frame)


def test_detector_mode_finds_the_face_that_the_specified_mode_does_not(face):
    matplotlib = pytest.importorskip("matplotlib")
    import matplotlib.image
    import pathlib

    photo = pathlib.Path(__file__).resolve().parents[2] / "tests/data/golden/astronaut-640x480.png"
    frame = (matplotlib.image.imread(photo)[..., :3] * 255 + 0.5).astype(numpy.uint8)
    specified = face.scan(frame, 8, views="detections")
    assert len(specified.detections) == 0
    detector = face.scan(frame, 8, views=("detections", "heatmap"), mode="detector",
                         min_neighbors=3)
    assert len(detector.detections) >= 1
    assert detector.heatmap.shape == frame.shape
    with pytest.raises(ValueError, match="unknown mode"):
        face.scan(frame, 8, mode="opencv")


def test_the_library_lays_out_passes_and_detections_as_the_binding_reads_them():
    lib = lumiscope._lib
    handle = lib.lumiscope_classifier_load(
        cascade_path("haarcascade_frontalface_default.xml").encode(), None, 0)
    assert handle
    frame = make_frame(64, 48)
    for mode in lumiscope.MODES.values():
        options = _scan._Options()
        lib.lumiscope_scan_options_init(ctypes.byref(options), ctypes.sizeof(options))
        options.mode = mode
        result = _scan._Result()
        result.size = ctypes.sizeof(result)
        try:
            status = lib.lumiscope_scan(handle, ctypes.byref(_scan.frame_layout(frame, "rgb")),
                                        ctypes.byref(options), ctypes.byref(result))
            assert status == 0, result.message
            assert result.pass_size == ctypes.sizeof(_scan._Pass)
            assert result.detection_size == ctypes.sizeof(_scan._Detection)
        finally:
            lib.lumiscope_scan_result_free(ctypes.byref(result))
    lib.lumiscope_classifier_free(handle)


def test_passes_and_detections_are_read_at_the_librarys_element_sizes():
    # A newer library's elements, with fields this binding does not know after the known ones.
    class LargerPass(ctypes.Structure):
        _fields_ = [("known", _scan._Pass), ("later", ctypes.c_uint64 * 3)]

    class LargerDetection(ctypes.Structure):
        _fields_ = [("known", _scan._Detection), ("later", ctypes.c_uint32 * 5)]

    passes = (LargerPass * 3)()
    for k, p in enumerate(passes):
        p.known.window_size, p.known.scale = 20 + 4 * k, 1.0 + k
        p.known.resampled_width, p.known.resampled_height = 100 - k, 80 - k
        p.later[:] = [0xFFFFFFFFFFFFFFFF] * 3
    detections = (LargerDetection * 2)()
    for k, d in enumerate(detections):
        d.known.x, d.known.y, d.known.width, d.known.height = 10 * k, 11 * k, 24 + k, 25 + k
        d.known.pass_, d.known.neighbors = k, 3 * k
        d.later[:] = [0xFFFFFFFF] * 5
    r = _scan._Result()
    r.pass_count, r.passes = 3, ctypes.cast(passes, ctypes.POINTER(_scan._Pass))
    r.pass_size = ctypes.sizeof(LargerPass)
    r.detection_count = 2
    r.detections = ctypes.cast(detections, ctypes.POINTER(_scan._Detection))
    r.detection_size = ctypes.sizeof(LargerDetection)
    scanned = _scan.ScanResult(r, lumiscope.VIEWS["detections"])
    assert [(p.window_size, p.scale, p.resampled_size) for p in scanned.passes] == [
        (20, 1.0, (100, 80)), (24, 2.0, (99, 79)), (28, 3.0, (98, 78))]
    assert scanned.detections.tolist() == [(0, 0, 24, 25, 0, 0), (10, 11, 25, 26, 1, 3)]
