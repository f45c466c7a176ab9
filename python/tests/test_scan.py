import os
import signal
import threading

import numpy
import pytest

import lumiscope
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
    for got in (face.scan(bgr, 5, views=("heatmap", "drawing"), channel_order="bgr"),
                face.scan(rgba, 5, views=("heatmap", "drawing")),
                face.scan(big[5:85, 20:120], 5, views=("heatmap", "drawing"))):
        assert numpy.array_equal(got.heatmap, expected.heatmap)
        assert numpy.array_equal(got.drawing, expected.drawing)
    # Taken as RGB, the BGR frame has other grey levels, so another heatmap.
    assert not numpy.array_equal(face.scan(bgr, 5).heatmap, expected.heatmap)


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


def test_progress_reaches_the_total_and_cancels(face):
    frame = make_frame(200, 150)
    calls = []
    face.scan(frame, 10, progress=lambda done, total: calls.append((done, total)))
    assert calls and calls[-1][0] == calls[-1][1] > 0
    with pytest.raises(lumiscope.ScanError, match="cancelled"):
        face.scan(frame, 10, progress=lambda done, total: True)


def test_ctrl_c_cancels_a_scan_and_raises_keyboard_interrupt(face):
    # The first report sends SIGINT to this process: Python's handler raises KeyboardInterrupt
    # in the callback, on the main thread, which cancels the scan; the remaining bands are not
    # reported.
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
