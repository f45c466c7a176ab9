"""Closing a classifier while scans run on it: close(), the with block, collection and exit.

A handle freed under a running scan crashes the interpreter, so each race runs in a child
process: a crash, a wrong heatmap or a hang there is a failure here, not the end of pytest.
"""

import concurrent.futures
import json
import logging
import pathlib
import subprocess
import sys
import threading

import numpy
import pytest

import lumiscope
from conftest import cascade_path, make_frame

FACES = "haarcascade_frontalface_default.xml"
# Big enough, with small enough windows, that a scan runs for many passes after its first.
WIDTH, HEIGHT, MIN_FACE_FACTOR = 1280, 720, 20

# The start of every child. `in_library` is set by the first pass of any scan, so once it is
# set a scan is inside the library. `returned` lists the handle of each library scan that has
# returned, and `frees` records at each release of a handle how many scans on it had returned:
# [4] means one release, after 4 scans.
PRELUDE = f"""
import concurrent.futures, json, logging, sys, threading
import numpy
sys.path[:0] = [{str(pathlib.Path(lumiscope.__file__).resolve().parents[1])!r},
                {str(pathlib.Path(__file__).resolve().parent)!r}]
import lumiscope
from conftest import make_frame

CASCADE = {cascade_path(FACES)!r}
FRAME = make_frame({WIDTH}, {HEIGHT})
MIN_FACE_FACTOR = {MIN_FACE_FACTOR}

in_library = threading.Event()

class PassStarted(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Window size"):
            in_library.set()

logger = logging.getLogger("lumiscope_lib.sweepview")
logger.setLevel(logging.INFO)
logger.addHandler(PassStarted())
lumiscope.enable_logging()

returned, frees = [], []
library_scan, library_free = lumiscope._lib.scan_image, lumiscope._free

def counting_scan(handle, *args):
    library_scan(handle, *args)
    returned.append(handle)

def recording_free(handle):
    frees.append(returned.count(handle))
    library_free(handle)

lumiscope._lib.scan_image = counting_scan
lumiscope._free = recording_free
"""


def run_child(body, *args):
    """Runs PRELUDE + body in a new interpreter; returns the JSON object it prints last."""
    try:
        done = subprocess.run([sys.executable, "-c", PRELUDE + body, *map(str, args)],
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        done = None
    if done is None:
        pytest.fail("the child hung: a close() waiting for a scan that cannot end?")
    assert done.returncode == 0, f"the child ended with status {done.returncode}: {done.stderr}"
    assert done.stderr == ""
    return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def reference():
    """The heatmap of the children's frame from a scan that nothing disturbed."""
    return lumiscope.Classifier(cascade_path(FACES)).heatmap(make_frame(WIDTH, HEIGHT),
                                                             min_face_factor=MIN_FACE_FACTOR)


LEAVE_WITH_BLOCK = """
with lumiscope.Classifier(CASCADE) as classifier:
    scans = [pool.submit(classifier.heatmap, FRAME, MIN_FACE_FACTOR) for _ in range(4)]
    assert in_library.wait(60)
"""

CLOSE_TWICE = """
classifier = lumiscope.Classifier(CASCADE)
scans = [pool.submit(classifier.heatmap, FRAME, MIN_FACE_FACTOR) for _ in range(4)]
assert in_library.wait(60)
classifier.close()
classifier.close()
"""


@pytest.mark.parametrize("close", [LEAVE_WITH_BLOCK, CLOSE_TWICE], ids=["with", "close twice"])
def test_close_waits_for_the_running_scans(tmp_path, reference, close):
    outcome = run_child(f"""
with concurrent.futures.ThreadPoolExecutor(4) as pool:
{close.replace(chr(10), chr(10) + "    ")}
    frees_at_close = list(frees)
    try:
        classifier.heatmap(FRAME, MIN_FACE_FACTOR)
        after_close = "scanned"
    except ValueError as error:
        after_close = str(error)
    numpy.save(sys.argv[1], numpy.stack([scan.result() for scan in scans]))
print(json.dumps({{"frees_at_close": frees_at_close, "frees": frees, "after_close": after_close}}))
""", tmp_path / "heatmaps.npy")

    assert outcome["frees_at_close"] == [4], "freed before every scan had returned"
    assert outcome["frees"] == [4]
    assert outcome["after_close"] == "the classifier has been closed"
    for heatmap in numpy.load(tmp_path / "heatmaps.npy"):
        numpy.testing.assert_array_equal(heatmap, reference)


@pytest.mark.parametrize("other_classifier", [False, True], ids=["its own", "another's"])
def test_close_from_within_a_scan_frees_when_the_scan_ends(tmp_path, reference, other_classifier):
    # A log handler runs on the scanning thread, in the middle of a scan, while the library holds
    # its logging lock. close() there cannot wait for its own scan, nor for a scan on another
    # thread that needs that lock for its next record; nor may it free the handle under either.
    outcome = run_child(f"""
closed = lumiscope.Classifier(CASCADE)
seen = {{}}

class CloseFromScan(logging.Handler):
    def emit(self, record):
        if seen or threading.current_thread() is not threading.main_thread():
            return
        seen["returned_at_close"] = len(returned)
        closed.close()
        seen["frees_at_close"] = list(frees)
        try:
            closed.heatmap(FRAME[:60, :80].copy())
            seen["scan_after_close"] = "scanned"
        except ValueError as error:
            seen["scan_after_close"] = str(error)

if {other_classifier}:
    # The closed classifier scans on a worker; the main thread scans a small frame with another
    # and closes the first from that scan's first record, well within the worker's scan.
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        scan = pool.submit(closed.heatmap, FRAME, MIN_FACE_FACTOR)
        assert in_library.wait(60)
        logger.addHandler(CloseFromScan())
        other = lumiscope.Classifier(CASCADE)  # kept, so that only the closed one is freed
        other.heatmap(FRAME[:60, :80].copy())
        heatmap = scan.result()
else:
    logger.addHandler(CloseFromScan())
    heatmap = closed.heatmap(FRAME, MIN_FACE_FACTOR)
numpy.save(sys.argv[1], heatmap)
print(json.dumps(dict(seen, frees=frees)))
""", tmp_path / "heatmap.npy")

    assert outcome["returned_at_close"] == 0, "the closed classifier's scan had ended before close()"
    assert outcome["frees_at_close"] == []
    assert outcome["scan_after_close"] == "the classifier has been closed"
    assert outcome["frees"] == [1], "released once, as its scan returned"
    numpy.testing.assert_array_equal(numpy.load(tmp_path / "heatmap.npy"), reference)


def test_exit_with_a_daemon_thread_scanning():
    # At exit the finalizer of a classifier that is still referenced runs while a daemon thread
    # may be inside a scan on it.
    outcome = run_child("""
classifier = lumiscope.Classifier(CASCADE)

def scan_until_closed():
    try:
        while True:
            classifier.heatmap(FRAME, MIN_FACE_FACTOR)
    except ValueError:
        pass

threading.Thread(target=scan_until_closed, daemon=True).start()
assert in_library.wait(60)
print(json.dumps({}))
""")
    assert outcome == {}


def test_a_running_scan_does_not_keep_other_scans_out(monkeypatch):
    # The first log record of a scan arrives while that scan is inside the library; holding it
    # there until a second scan has entered the library shows that scans are not serialised.
    classifier = lumiscope.Classifier(cascade_path(FACES))
    library_scan = lumiscope._lib.scan_image
    entered = []
    second_entered = threading.Event()

    def entering_scan(*args):
        entered.append(threading.get_ident())
        if len(entered) == 2:
            second_entered.set()
        library_scan(*args)

    held = []

    def hold_the_first_scan(record):
        if not held:
            held.append(second_entered.wait(60))
        return False

    monkeypatch.setattr(lumiscope._lib, "scan_image", entering_scan)
    logger = logging.getLogger("lumiscope_lib.sweepview")
    logger.addFilter(hold_the_first_scan)
    logger.setLevel(logging.INFO)
    try:
        lumiscope.enable_logging()
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            frames = [make_frame(160, 120, seed) for seed in (1, 2)]
            heatmaps = list(pool.map(classifier.heatmap, frames))
    finally:
        lumiscope.disable_logging()
        logger.removeFilter(hold_the_first_scan)
        logger.setLevel(logging.NOTSET)
    assert held == [True], "the second scan could not start while the first ran"
    assert len(set(entered)) == 2
    for frame, heatmap in zip(frames, heatmaps):
        numpy.testing.assert_array_equal(heatmap, classifier.heatmap(frame))
