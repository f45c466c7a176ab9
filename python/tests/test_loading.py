"""Loading: from bytes as from a file, the library's messages, and pickling into other processes."""

import copy
import pathlib
import pickle
import subprocess
import sys

import numpy
import pytest

import lumiscope
from conftest import cascade_path, make_frame

EYE = "haarcascade_eye.xml"
PLATE = "haarcascade_licence_plate_rus_16stages.xml"  # OpenCV's older layout
LBP = "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml"


@pytest.mark.parametrize("name", [EYE, PLATE])
def test_bytes_load_the_same_cascade_as_the_file(name):
    data = pathlib.Path(cascade_path(name)).read_bytes()
    frame = make_frame(160, 90)
    expected = lumiscope.Classifier(cascade_path(name)).heatmap(frame, 3)
    assert len(numpy.unique(expected)) > 1
    for form in (data, bytearray(data), memoryview(data)):
        assert numpy.array_equal(lumiscope.Classifier.from_bytes(form).heatmap(frame, 3), expected)
    with pytest.raises(TypeError, match="bytes"):
        lumiscope.Classifier.from_bytes(data.decode())


def test_messages_name_the_path_once_and_say_why(tmp_path):
    missing = str(tmp_path / "missing.xml")
    with pytest.raises(lumiscope.CascadeError) as error:
        lumiscope.Classifier(missing)
    assert str(error.value) == f"{missing}: cannot read the file: No such file or directory"
    with pytest.raises(lumiscope.CascadeError) as error:
        lumiscope.Classifier(LBP)
    assert str(error.value) == f"{LBP}: an LBP cascade: lumiscope reads Haar-feature cascades"
    # From bytes there is no path to name.
    with pytest.raises(lumiscope.CascadeError) as error:
        lumiscope.Classifier.from_bytes(pathlib.Path(LBP).read_bytes())
    assert str(error.value) == "an LBP cascade: lumiscope reads Haar-feature cascades"
    with pytest.raises(lumiscope.CascadeError, match=r"^not well-formed XML: .+ at 1:\d+$"):
        lumiscope.Classifier.from_bytes(b"<opencv_storage><cascade>")


# Reads (classifier, frame) pickled on standard input and writes the pickled heatmap.
CHILD = f"""
import pickle, sys
sys.path.insert(0, {str(pathlib.Path(lumiscope.__file__).resolve().parents[1])!r})
classifier, frame = pickle.loads(sys.stdin.buffer.read())
sys.stdout.buffer.write(pickle.dumps(classifier.heatmap(frame, 3)))
"""


def heatmap_in_child(classifier, frame, cwd):
    done = subprocess.run([sys.executable, "-c", CHILD], input=pickle.dumps((classifier, frame)),
                          capture_output=True, cwd=cwd, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    return pickle.loads(done.stdout)


def test_pickled_classifiers_load_again_in_another_process(tmp_path, monkeypatch):
    frame = make_frame(160, 90)
    eye_dir = pathlib.Path(cascade_path(EYE)).parent
    # Loaded by a relative path: the child, elsewhere, still finds the file.
    monkeypatch.chdir(eye_dir)
    from_path = lumiscope.Classifier(EYE)
    monkeypatch.chdir(tmp_path)
    from_bytes = lumiscope.Classifier.from_bytes((eye_dir / PLATE).read_bytes())
    for classifier in (from_path, from_bytes):
        expected = classifier.heatmap(frame, 3)
        assert numpy.array_equal(heatmap_in_child(classifier, frame, tmp_path), expected)
    # From bytes, the copy does not depend on any file.
    copied_path = tmp_path / "plate.xml"
    copied_path.write_bytes((eye_dir / PLATE).read_bytes())
    from_file = lumiscope.Classifier(copied_path)
    pickled_bytes = pickle.dumps(lumiscope.Classifier.from_bytes(copied_path.read_bytes()))
    pickled_path = pickle.dumps(from_file)
    copied_path.unlink()
    assert numpy.array_equal(pickle.loads(pickled_bytes).heatmap(frame, 3),
                             from_file.heatmap(frame, 3))
    with pytest.raises(lumiscope.CascadeError, match=r"plate\.xml: cannot read the file"):
        pickle.loads(pickled_path)


def test_copies_are_independent_loads_and_closed_classifiers_do_not_pickle():
    original = lumiscope.Classifier(cascade_path(EYE))
    duplicate = copy.copy(original)
    assert duplicate._handle != original._handle
    duplicate.close()
    frame = make_frame(40, 30)
    assert original.heatmap(frame).shape == frame.shape
    original.close()
    with pytest.raises(ValueError, match="closed"):
        pickle.dumps(original)


@pytest.mark.parametrize("name, layout, tilted", [
    ("haarcascade_upperbody.xml", "trainer", 474),
    (EYE, "trainer", 0),
    (PLATE, "older", 0),
])
def test_info_tells_what_the_cascade_file_holds(name, layout, tilted):
    text = pathlib.Path(cascade_path(name)).read_bytes()
    classifier = lumiscope.Classifier(cascade_path(name))
    info = classifier.info
    assert info.layout == layout
    assert info.tilted_count == text.count(b"<tilted>1</tilted>") == tilted
    if layout == "trainer":
        assert info.stage_count == text.count(b"<stageThreshold>")
        assert info.weak_count == text.count(b"<internalNodes>")
        assert info.feature_count == text.count(b"<rects>")
        width = int(text.split(b"<width>")[1].split(b"</width>")[0])
        height = int(text.split(b"<height>")[1].split(b"</height>")[0])
        assert info.window_size == (width, height)
    else:  # one node a tree, each with its feature
        assert info.window_size == (64, 16)
        assert info.weak_count == info.feature_count == text.count(b"<threshold>")
    assert lumiscope.Classifier.from_bytes(text).info == info
    classifier.close()
    assert classifier.info == info  # kept from the load
