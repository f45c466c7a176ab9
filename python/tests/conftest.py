import os
import pathlib
import sys

import numpy
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

CASCADE_DIRS = ["/usr/share/opencv4/haarcascades", "/usr/share/opencv/haarcascades"]


def cascade_path(name):
    for directory in CASCADE_DIRS:
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            return path
    pytest.fail(f"{name} not found: install the Debian package opencv-data")


def make_frame(width, height, seed=1):
    """A frame with structure at several scales (a gradient, blocks, noise): every window size
    sees features fire, so heatmaps of it are far from flat."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width]
    frame = numpy.empty((height, width, 3), numpy.uint8)
    blocks = rng.integers(0, 256, size=(height // 8 + 1, width // 8 + 1, 3))[y // 8, x // 8]
    frame[:] = (blocks * 0.6 + (x * 255 // max(width - 1, 1))[..., None] * 0.3
                + rng.integers(0, 26, size=(height, width, 3))).astype(numpy.uint8)
    return frame


@pytest.fixture
def host():
    path = os.environ.get("LUMISCOPE_HOST")
    if not path:
        pytest.skip("LUMISCOPE_HOST (the C host program) is not set; ctest sets it")
    return path
