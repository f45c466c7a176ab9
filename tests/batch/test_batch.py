"""lumiscope.batch on a LocalCluster of worker processes on 127.0.0.1: a video in segments gives
the frames of one rendering of the whole, the same bytes after a worker is killed mid-segment
and after a resumed run, and a bad input among good ones fails alone.

Run by ctest (test `batch`) with LUMISCOPE_CLI (the tool), LUMISCOPE_LIBRARY and
LUMISCOPE_FFMPEG set."""

import logging
import os
import pathlib
import stat
import subprocess

import pytest
from distributed import Client, LocalCluster

import lumiscope.batch as batch

CLI = os.environ["LUMISCOPE_CLI"]
FFMPEG = os.environ.get("LUMISCOPE_FFMPEG", "ffmpeg")
SETTINGS = {"min_face_factor": 4, "crf": 0}   # lossless: frames read back are frames rendered


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None, silence_logs=logging.ERROR)
    with Client(cluster) as connected:
        yield connected
    cluster.close()


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """FFmpeg's test pattern (with a frame counter), 45 frames, key frames every 10 frames."""
    path = tmp_path_factory.mktemp("inputs") / "clip.mp4"
    subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                    "testsrc=rate=25:size=128x96", "-frames:v", "45", "-c:v", "libx264", "-g", "10",
                    str(path)], check=True)
    return path


def frame_hashes(path):
    done = subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-i", str(path), "-f", "framemd5",
                           "-"], check=True, capture_output=True, text=True)
    return [line.split(",")[-1].strip() for line in done.stdout.splitlines()
            if not line.startswith("#")]


def single_process(clip, output, *extra):
    subprocess.run([CLI, str(clip), "-o", str(output), "-q", "--min-face-factor", "4", "--crf", "0",
                    *extra], check=True)


@pytest.fixture(scope="module")
def clean_run(client, clip, tmp_path_factory):
    out = tmp_path_factory.mktemp("clean")
    result = batch.run([clip], out, client, segment_frames=16, **SETTINGS)
    assert not result.errors, result.errors
    return result, (out / "clip.mp4").read_bytes()


def test_segments_give_the_frames_and_bytes_of_the_single_process_tool(clean_run, clip, client,
                                                                       tmp_path):
    result, joined = clean_run
    (item,) = result.inputs
    assert (item.segments, item.rendered, item.frames) == (3, 3, 45)
    single_process(clip, tmp_path / "whole.mp4")
    whole = frame_hashes(tmp_path / "whole.mp4")
    assert len(whole) == 45
    (tmp_path / "joined.mp4").write_bytes(joined)
    assert frame_hashes(tmp_path / "joined.mp4") == whole
    # One segment is the tool's output itself, byte for byte, at one encoder thread.
    one = batch.run([clip], tmp_path / "one", client, segment_frames=100, **SETTINGS)
    assert one.inputs[0].segments == 1
    single_process(clip, tmp_path / "single.mp4", "--encoder-threads", "1")
    assert (tmp_path / "one" / "clip.mp4").read_bytes() == (tmp_path / "single.mp4").read_bytes()
    # Segments are removed once joined; the record of what made the output stays.
    assert os.listdir(tmp_path / "one" / ".lumiscope-segments") == ["clip.mp4.done"]


def test_a_worker_killed_mid_segment_is_retried_to_the_same_bytes(clean_run, clip, client,
                                                                  tmp_path):
    # The first segment run by this tool kills its own worker process (and its rendering) while
    # it renders; the scheduler gives the segment to a worker again.
    marker = tmp_path / "killed"
    killer = tmp_path / "killer"
    killer.write_text(f"""#!/bin/sh
case " $* " in *" --start-frame "*)
  if mkdir {marker} 2>/dev/null; then
    {CLI} "$@" & tool=$!
    sleep 0.2
    kill -9 $tool $PPID
    exit 1
  fi;;
esac
exec {CLI} "$@"
""")
    killer.chmod(killer.stat().st_mode | stat.S_IEXEC)
    before = set(client.scheduler_info()["workers"])
    result = batch.run([clip], tmp_path / "out", client, segment_frames=16, cli=str(killer),
                       **SETTINGS)
    assert marker.exists()
    assert before - set(client.scheduler_info()["workers"]), "no worker was killed"
    assert not result.errors, result.errors
    assert (tmp_path / "out" / "clip.mp4").read_bytes() == clean_run[1]


def test_a_resumed_run_renders_only_the_missing_segment(clean_run, clip, client, tmp_path):
    out = tmp_path / "out"
    first = batch.run([clip], out, client, segment_frames=16, keep_segments=True, **SETTINGS)
    assert first.inputs[0].rendered == 3
    (segments,) = (out / ".lumiscope-segments").glob("clip.mp4-*")
    files = sorted(segments.iterdir())
    assert [f.name for f in files] == ["000000000+16.mp4", "000000016+16.mp4", "000000032+13.mp4"]
    kept = {f: f.stat().st_mtime_ns for f in files}
    # As after a crash before the join: no output, one segment missing.
    (out / "clip.mp4").unlink()
    files[1].unlink()
    again = batch.run([clip], out, client, segment_frames=16, keep_segments=True, **SETTINGS)
    assert (again.inputs[0].segments, again.inputs[0].rendered) == (3, 1)
    assert files[0].stat().st_mtime_ns == kept[files[0]]
    assert files[2].stat().st_mtime_ns == kept[files[2]]
    assert (out / "clip.mp4").read_bytes() == clean_run[1]
    # With the output in place and up to date, nothing is rendered.
    third = batch.run([clip], out, client, segment_frames=16, **SETTINGS)
    assert third.inputs[0].up_to_date and third.inputs[0].rendered == 0


def test_a_bad_input_fails_alone_and_the_command_says_so(clip, tmp_path):
    bad = tmp_path / "bad.mp4"
    bad.write_text("not a video")
    image = tmp_path / "photo.png"
    subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-i", str(clip), "-frames:v", "1",
                    str(image)], check=True)
    done = subprocess.run([CLI, "batch", str(clip), str(bad), str(image), "-o",
                           str(tmp_path / "out"), "--workers", "1", "--segment-frames", "20",
                           "--min-face-factor", "4"], capture_output=True, text=True)
    assert done.returncode == 2, done.stderr
    lines = done.stderr.strip().splitlines()
    assert "2 of 3 inputs written, 1 failed; 4 segments, 4 rendered" in lines[-2]
    assert lines[-1] == (f"lumiscope batch: error: {bad}: cannot read {bad}: not an image or a "
                         "video that can be decoded")
    assert sorted(os.listdir(tmp_path / "out")) == [".lumiscope-segments", "clip.mp4", "photo.png"]
    assert len(frame_hashes(tmp_path / "out" / "clip.mp4")) == 45
