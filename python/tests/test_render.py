import numpy
import pytest

import lumiscope
from conftest import cascade_path, make_frame


@pytest.fixture(scope="module")
def face():
    with lumiscope.Classifier(cascade_path("haarcascade_frontalface_default.xml")) as c:
        yield c


def _levels(view, r):
    """Each view's grey levels, straight from the mappings lumiscope.render documents."""
    if view == "drawing":
        span = int(r.drawing_max) - int(r.drawing_min)
        divisor = -(-span // 256) if span > 256 else 1
        return numpy.minimum((r.drawing.astype(numpy.int64) - r.drawing_min) // divisor, 255)
    if view == "work":
        return r.work.astype(object) * 255 // int(r.work.max())
    if view == "stages":
        return r.stages.astype(numpy.int64) * 255 // r.stage_count
    return r.levels


@pytest.mark.parametrize("mode", ["specified", "detector"])
@pytest.mark.parametrize("view", ["heatmap", "levels", "drawing", "work", "stages"])
def test_each_view_is_its_levels_through_the_colour_map(face, mode, view):
    frame = make_frame(160, 120)
    r = face.scan(frame, 6, views="all", colormap="binary", mode=mode)
    grey = numpy.asarray(_levels(view, r), dtype=numpy.uint8)
    assert grey.max() > 0
    picture = lumiscope.render(r, view, colormap="binary")
    assert picture.shape == (120, 160, 3) and picture.dtype == numpy.uint8
    assert numpy.array_equal(picture, numpy.repeat(grey[:, :, None], 3, axis=2))


def test_the_heatmap_view_is_the_scans_heatmap_in_either_channel_order(face):
    frame = make_frame(120, 90)
    for views in (("heatmap",), "all"):
        r = face.scan(frame, 6, views=views, colormap="viridis", channel_order="bgr")
        assert numpy.array_equal(lumiscope.render(r, colormap="viridis", channel_order="bgr"),
                                 r.heatmap)
        rgb = lumiscope.render(r, colormap="viridis")
        assert numpy.array_equal(rgb, r.heatmap[:, :, ::-1])


def test_overlay_blends_the_view_over_the_frame_as_opencvs_add_weighted(face):
    frame = make_frame(120, 90)
    r = face.scan(frame, 6, views="work")
    view = lumiscope.render(r, "work")
    blended = lumiscope.render(r, "work", frame=frame, overlay=0.6)
    # frame * a + view * b in float32 with one rounding of the sum: view * b is a float32, and
    # frame * a + view * b is exact in float64 here (a = 0.4 and b = 0.6 in float32 leave the sum
    # under 34 bits wide), so one float32 rounding of it is the fused multiply-add's. Then the
    # nearest integer, ties to even.
    a, b = numpy.float32(1 - 0.6), numpy.float32(0.6)
    view_part = (view.astype(numpy.float32) * b).astype(numpy.float64)
    fused = (frame.astype(numpy.float64) * numpy.float64(a) + view_part).astype(numpy.float32)
    expected = numpy.clip(numpy.rint(fused), 0, 255).astype(numpy.uint8)
    assert numpy.array_equal(blended, expected)
    assert numpy.array_equal(lumiscope.render(r, "work", frame=frame, overlay=0), frame)


def test_a_range_holds_the_values_to_it(face):
    r = face.scan(make_frame(120, 90), 6, views="work")
    picture = lumiscope.render(r, "work", colormap="binary", range=(0, 10))
    expected = numpy.minimum(r.work, 10).astype(numpy.int64) * 255 // 10
    assert numpy.array_equal(picture[:, :, 0], expected)
    assert numpy.array_equal(lumiscope.render(r, "work", range="0:10"), lumiscope.render(
        r, "work", range=(0, 10)))


def test_detections_are_outlined_over_the_frame(face):
    frame = make_frame(160, 120)
    r = face.scan(frame, 6, views="detections", mode="detector")
    assert len(r.detections) > 0
    picture = lumiscope.render(r, "detections", frame=frame, box_color=(1, 2, 3))
    outline = numpy.zeros((120, 160), bool)
    for d in r.detections:
        x, y, w, h = (int(d[name]) for name in ("x", "y", "width", "height"))
        box = numpy.zeros_like(outline)
        box[y:y + h, x:x + w] = True
        box[y + 1:y + h - 1, x + 1:x + w - 1] = False
        outline |= box
    expected = frame.copy()
    expected[outline] = (1, 2, 3)
    assert numpy.array_equal(picture, expected)


@pytest.mark.parametrize("kwargs, message", [
    ({"view": "work"}, "no work view"),
    ({"view": "sideways"}, "unknown view"),
    ({"colormap": "jet"}, "unknown colormap"),
    ({"overlay": 2}, "overlay"),
    ({"range": (5, 1)}, "range"),
    ({"box_color": (0, 0, 256)}, "box_color"),
    ({"frame": numpy.zeros((3, 3, 3), numpy.uint8)}, "the frame is 3 x 3"),
])
def test_bad_arguments_raise_value_error(face, kwargs, message):
    r = face.scan(make_frame(120, 90), 6)
    with pytest.raises(ValueError, match=message):
        lumiscope.render(r, **kwargs)
