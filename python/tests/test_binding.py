import concurrent.futures
import gc
import logging
import os
import shutil
import subprocess
import sys
import pathlib
import re

import numpy
import pytest

import lumiscope
from conftest import cascade_path, make_frame

PACKAGE_DIR = pathlib.Path(lumiscope.__file__).resolve().parent


def write_ppm(path, frame):
    height, width = frame.shape[:2]
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + frame.tobytes())


def read_ppm(path):
    data = open(path, "rb").read()
    magic, width, height, maxval, pixels = data.split(maxsplit=4)
    assert (magic, maxval) == (b"P6", b"255")
    return numpy.frombuffer(pixels, numpy.uint8).reshape(int(height), int(width), 3)


@pytest.mark.parametrize("cascade, width, height, min_face_factor", [
    ("haarcascade_frontalface_default.xml", 96, 64, 3),   # wider than high
    ("haarcascade_eye.xml", 50, 90, 6),                    # higher than wide
])
def test_heatmap_equals_the_c_host_output(tmp_path, host, cascade, width, height, min_face_factor):
    frame = make_frame(width, height)
    write_ppm(tmp_path / "in.ppm", frame)
    subprocess.run([host, lumiscope.library_path, "scan", cascade_path(cascade), str(tmp_path / "in.ppm"),
                    str(tmp_path / "out.ppm"), str(min_face_factor), "0"], check=True, capture_output=True)
    expected = read_ppm(tmp_path / "out.ppm")

    got = lumiscope.Classifier(cascade_path(cascade)).heatmap(frame, min_face_factor=min_face_factor)

    assert got.dtype == numpy.uint8 and got.shape == frame.shape and got.flags.c_contiguous
    assert len(numpy.unique(got.reshape(-1, 3), axis=0)) > 20, "a flat heatmap would prove little"
    numpy.testing.assert_array_equal(got, expected)


def test_threads_share_one_classifier():
    classifier = lumiscope.Classifier(cascade_path("haarcascade_frontalface_default.xml"))
    frames = [make_frame(80, 60, seed) for seed in range(6)]
    alone = [classifier.heatmap(frame) for frame in frames]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        together = list(pool.map(classifier.heatmap, frames))
    for a, b in zip(alone, together):
        numpy.testing.assert_array_equal(a, b)


def test_frame_is_only_read():
    frame = make_frame(40, 30)
    frame.flags.writeable = False
    before = frame.copy()
    lumiscope.Classifier(cascade_path("haarcascade_frontalface_default.xml")).heatmap(frame)
    numpy.testing.assert_array_equal(frame, before)


@pytest.mark.parametrize("frame, message", [
    (numpy.zeros((30, 40, 3), numpy.float32), "dtype uint8"),
    (numpy.zeros((30, 40, 3), numpy.int16), "dtype uint8"),
    (numpy.zeros((30, 40, 2), numpy.uint8), r"shape \(height, width\)"),
    (numpy.zeros((30, 40, 3, 1), numpy.uint8), r"shape \(height, width\)"),
    (numpy.zeros((0, 40, 3), numpy.uint8), "empty"),
    (numpy.zeros((30, 0), numpy.uint8), "empty"),
    (numpy.zeros((30, 80, 3), numpy.uint8)[:, ::2], "packed pixels"),
    (numpy.zeros((3, 40, 30), numpy.uint8).transpose(2, 1, 0), "packed pixels"),
    ([[[0, 0, 0]]], "numpy array"),
])
def test_bad_frames_are_refused(frame, message):
    classifier = lumiscope.Classifier(cascade_path("haarcascade_frontalface_default.xml"))
    with pytest.raises(ValueError, match=message):
        classifier.heatmap(frame)


@pytest.mark.parametrize("min_face_factor", [0, -1, 2**32, 2**64, 1.5, True, "4", None])
def test_bad_min_face_factors_are_refused_before_the_library(min_face_factor):
    # A 0 reaching the library would end the process: a ValueError here proves it did not.
    classifier = lumiscope.Classifier(cascade_path("haarcascade_frontalface_default.xml"))
    with pytest.raises(ValueError, match="min_face_factor"):
        classifier.heatmap(make_frame(40, 30), min_face_factor=min_face_factor)
    assert classifier.heatmap(make_frame(40, 30), min_face_factor=numpy.uint32(2)).shape == (30, 40, 3)


def test_cascade_errors_carry_the_library_message(tmp_path):
    missing = tmp_path / "missing.xml"
    with pytest.raises(lumiscope.CascadeError, match=r"missing\.xml.*No such file"):
        lumiscope.Classifier(missing)
    (tmp_path / "not-a-cascade.xml").write_text("<opencv_storage><x>1</x></opencv_storage>")
    with pytest.raises(lumiscope.CascadeError, match=r"not-a-cascade\.xml: .+"):
        lumiscope.Classifier(str(tmp_path / "not-a-cascade.xml"))
    (tmp_path / "broken.xml").write_text("<opencv_storage><cascade>")
    with pytest.raises(lumiscope.CascadeError, match=r"broken\.xml: .+"):
        lumiscope.Classifier(tmp_path / "broken.xml")


def test_handles_are_released_once(monkeypatch):
    freed = []
    real_free = lumiscope._free
    monkeypatch.setattr(lumiscope, "_free", lambda handle: (freed.append(handle), real_free(handle)))
    path = cascade_path("haarcascade_eye.xml")

    dropped = lumiscope.Classifier(path)
    handle = dropped._handle
    del dropped
    assert freed == [handle]

    cyclic = lumiscope.Classifier(path)
    cyclic.myself = cyclic
    handle = cyclic._handle
    del cyclic
    gc.collect()
    assert freed[1:] == [handle]

    with lumiscope.Classifier(path) as closed:
        handle = closed._handle
    assert freed[2:] == [handle]
    with pytest.raises(ValueError, match="closed"):
        closed.heatmap(make_frame(40, 30))
    del closed
    gc.collect()
    assert freed[2:] == [handle]  # not freed a second time


def test_log_records_reach_python_logging(caplog):
    classifier = lumiscope.Classifier(cascade_path("haarcascade_frontalface_default.xml"))
    frame = make_frame(64, 48)
    caplog.set_level(logging.INFO)
    try:
        lumiscope.enable_logging()
        gc.collect()  # the installed callback must survive collection
        classifier.heatmap(frame)
    finally:
        lumiscope.disable_logging()
    by_logger = {}
    for record in caplog.records:
        by_logger.setdefault(record.name, []).append(record.getMessage())
        assert record.levelno == logging.INFO
    assert by_logger["lumiscope_lib"] == ["Scanning for faces took done"]
    assert any(m.startswith("Window size: ") for m in by_logger["lumiscope_lib.sweepview"])

    caplog.clear()
    classifier.heatmap(frame)
    lumiscope.enable_logging(logging.ERROR)  # the library logs at INFO only
    classifier.heatmap(frame)
    lumiscope.disable_logging()
    assert caplog.records == []


def run_python(code, env, cwd):
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True)


def test_library_lookup(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "LUMISCOPE_LIBRARY"}
    # Beside the package, when no variable says otherwise.
    shutil.copytree(PACKAGE_DIR, tmp_path / "lumiscope", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(lumiscope.library_path, tmp_path / "lumiscope" / "liblumiscope.so")
    done = run_python("import lumiscope; print(lumiscope.library_path)", env, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(tmp_path / "lumiscope" / "liblumiscope.so")
    # A variable naming no library is an ImportError that says so.
    env["LUMISCOPE_LIBRARY"] = str(tmp_path / "nothing.so")
    done = run_python("import lumiscope", env, tmp_path)
    assert done.returncode != 0
    assert "ImportError: LUMISCOPE_LIBRARY=" in done.stderr and "nothing.so" in done.stderr


def test_the_version_is_the_loaded_librarys_and_the_headers():
    header = (PACKAGE_DIR.parents[1] / "include" / "lumiscope.h").read_text()
    spelled = re.search(r'^#define LUMISCOPE_VERSION "([0-9.]+)"$', header, re.M).group(1)
    assert lumiscope.__version__ == spelled
    assert lumiscope.version() == tuple(int(part) for part in spelled.split("."))
