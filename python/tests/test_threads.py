import concurrent.futures
import os

import numpy
import pytest

import lumiscope
from conftest import cascade_path, make_frame


@pytest.fixture
def back_to_one_thread():
    """The thread count is process-wide: every test here leaves it at the default."""
    yield
    assert lumiscope.set_threads(1) == 1


def test_heatmaps_on_several_threads_equal_one_thread(back_to_one_thread):
    classifier = lumiscope.Classifier(cascade_path("haarcascade_frontalface_default.xml"))
    # Wider and higher than wide; min_face_factor 8 gives many passes to share out.
    frames = [make_frame(320, 240, 1), make_frame(320, 240, 2), make_frame(90, 200, 3)]
    assert lumiscope.set_threads(1) == 1
    alone = [classifier.heatmap(frame, min_face_factor=8) for frame in frames]
    for heatmap in alone:
        assert len(numpy.unique(heatmap.reshape(-1, 3), axis=0)) > 20, "a flat heatmap proves little"

    assert lumiscope.set_threads(4) == 4
    on_four = [classifier.heatmap(frame, min_face_factor=8) for frame in frames]
    # Python threads scanning at once share the library's threads.
    assert lumiscope.set_threads(numpy.uint8(3)) == 3
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        together = list(pool.map(lambda frame: classifier.heatmap(frame, min_face_factor=8),
                                 frames))
    for a, b, c in zip(alone, on_four, together):
        numpy.testing.assert_array_equal(b, a)
        numpy.testing.assert_array_equal(c, a)


def test_zero_means_one_thread_per_available_processor(back_to_one_thread):
    assert lumiscope.set_threads(0) == len(os.sched_getaffinity(0))


@pytest.mark.parametrize("count, message", [
    (-1, "from 0 to 4294967295, not -1"),
    (2**32, "from 0 to 4294967295, not 4294967296"),
    (2.0, "an integer, not 2.0"),
    ("4", "an integer, not '4'"),
    (True, "an integer, not True"),
    (None, "an integer, not None"),
])
def test_bad_counts_are_refused(back_to_one_thread, count, message):
    with pytest.raises(ValueError, match=message):
        lumiscope.set_threads(count)


def test_a_count_above_the_processors_is_capped_at_them(back_to_one_thread):
    # The count in effect, as set_threads returns it, is what the process may run on.
    in_effect = lumiscope.set_threads(100000)
    assert in_effect <= os.cpu_count()
    assert in_effect == len(os.sched_getaffinity(0))
