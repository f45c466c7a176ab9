"""lumiscope.batch on a LocalCluster of worker processes on 127.0.0.1: a video in segments gives
the frames of one rendering of the whole, the same bytes after a worker or a tool process is
killed mid-segment and after a resumed run, a rerun with other settings renders again, the tool's
rendering options pass through, a bad input among good ones fails alone, and the cluster the
command makes for itself listens on the loopback interface only.

Run by ctest (test `batch`) with LUMISCOPE_CLI (the tool), LUMISCOPE_LIBRARY and
LUMISCOPE_FFMPEG set."""

import logging
import os
import pathlib
import socket
import stat
import subprocess
import time

import psutil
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


def single_process(clip, output, *extra, factor="4"):
    subprocess.run([CLI, str(clip), "-o", str(output), "-q", "--min-face-factor", factor, "--crf",
                    "0", *extra], check=True)


def tool_wrapper(path, body):
    """A stand-in for the tool: a shell script that runs `body` for a segment's rendering (its
    arguments hold --start-frame) and otherwise is the tool."""
    path.write_text(f"""#!/bin/sh
case " $* " in *" --start-frame "*)
{body};;
esac
exec {CLI} "$@"
""")
    path.chmod(path.stat().st_mode | stat.S_IEXEC)
    return str(path)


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
    assert "3 segments, 1 rendered, 2 kept from before; 16 frames rendered" in again.summary()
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


def test_a_rerun_with_other_settings_renders_again(clean_run, clip, client, tmp_path):
    out = tmp_path / "out"
    first = batch.run([clip], out, client, segment_frames=16, keep_segments=True, **SETTINGS)
    assert first.inputs[0].rendered == 3
    again = batch.run([clip], out, client, segment_frames=16, keep_segments=True,
                      **{**SETTINGS, "min_face_factor": 6})
    assert not again.inputs[0].up_to_date
    assert (again.inputs[0].segments, again.inputs[0].rendered) == (3, 3)
    single_process(clip, tmp_path / "whole.mp4", factor="6")
    again_frames = frame_hashes(out / "clip.mp4")
    assert again_frames == frame_hashes(tmp_path / "whole.mp4")
    (tmp_path / "first.mp4").write_bytes(clean_run[1])
    assert again_frames != frame_hashes(tmp_path / "first.mp4")


@pytest.mark.parametrize("settings, flags", [
    ({"view": "work", "colormap": "viridis", "legend": True},
     ["--view", "work", "--colormap", "viridis", "--legend"]),
    ({"stages": (0, 3), "window_sizes": "20:", "side_by_side": True, "range": (-50, 300)},
     ["--stages", "0:3", "--window-sizes", "20:", "--side-by-side", "--range", "-50:300"]),
    ({"mode": "detector", "view": "detections", "min_neighbors": 1, "group_eps": 0.3,
      "overlay": 0.5}, ["--mode", "detector", "--view", "detections", "--min-neighbors", "1",
                        "--group-eps", "0.3", "--overlay", "0.5"]),
], ids=["work-viridis-legend", "stages-sizes-side-by-side-range", "detector-detections"])
def test_the_tools_rendering_options_pass_through(settings, flags, clip, client, tmp_path):
    # In Python's spelling to run (and in the tool's to the command, for the case whose range
    # starts with "-"): the frames of the tool run on the whole clip with the same options.
    single_process(clip, tmp_path / "whole.mp4", *flags)
    whole = frame_hashes(tmp_path / "whole.mp4")
    result = batch.run([clip], tmp_path / "run", client, segment_frames=16, **SETTINGS,
                       **settings)
    assert not result.errors, result.errors
    assert frame_hashes(tmp_path / "run" / "clip.mp4") == whole
    if "range" in settings:
        subprocess.run([CLI, "batch", str(clip), "-o", str(tmp_path / "command"), "-q",
                        "--segment-frames", "16", "--min-face-factor", "4", "--crf", "0", *flags],
                       check=True)
        assert frame_hashes(tmp_path / "command" / "clip.mp4") == whole


@pytest.mark.parametrize("kills", ["once", "always"])
def test_a_killed_tool_process_is_retried(kills, clean_run, clip, client, tmp_path):
    # The tool process of the second segment is killed (by SIGKILL) once, or on every try.
    tries = tmp_path / "tries"
    tries.mkdir()
    body = (f'case " $* " in *" --start-frame 16 "*) mktemp -p {tries} >/dev/null\n'
            + (f'  [ $(ls {tries} | wc -l) -gt 1 ] || ' if kills == "once" else "  ")
            + 'kill -9 $$;; esac')
    killer = tool_wrapper(tmp_path / "killer", body)
    result = batch.run([clip], tmp_path / "out", client, segment_frames=16, cli=killer,
                       **SETTINGS)
    (item,) = result.inputs
    if kills == "once":
        assert len(os.listdir(tries)) == 2
        assert not result.errors, result.errors
        assert (tmp_path / "out" / "clip.mp4").read_bytes() == clean_run[1]
        return
    assert len(os.listdir(tries)) == 1 + batch.TOOL_RETRIES
    assert item.error == (f"frames 16 to 31: the tool was killed by SIGKILL each of "
                          f"{1 + batch.TOOL_RETRIES} times it ran")
    assert not (tmp_path / "out" / "clip.mp4").exists()
    assert "0 of 1 inputs written, 1 failed; 3 segments, 2 rendered, 0 kept from before; " \
           "29 frames rendered" in result.summary()


def test_a_failed_input_leaves_no_dask_dump(client, tmp_path):
    bad = tmp_path / "bad.mp4"
    bad.write_text("not a video")
    result = batch.run([bad], tmp_path / "out", client, **SETTINGS)
    assert result.inputs[0].error.startswith(f"cannot read {bad}")
    logs = [text for records in client.get_worker_logs().values() for _, text in records]
    assert not [text for text in logs if "Compute Failed" in text and str(bad) in text]


def listening(pid):
    """The addresses the process and its children listen on."""
    process = psutil.Process(pid)
    found = set()
    for each in [process] + process.children(recursive=True):
        try:
            found.update((c.laddr.ip, c.laddr.port) for c in each.connections(kind="inet")
                         if c.status == psutil.CONN_LISTEN)
        except psutil.NoSuchProcess:
            pass
    return found


@pytest.mark.parametrize("dashboard", [False, True], ids=["no-dashboard", "dashboard"])
def test_the_commands_own_cluster_listens_on_loopback_only(dashboard, clip, tmp_path):
    # Port 8787 taken, as by another cluster: Dask would say so; the command does not.
    taken = socket.socket()
    try:
        taken.bind(("127.0.0.1", 8787))
        taken.listen()
    except OSError:
        pass  # taken already
    rendering, release = tmp_path / "rendering", tmp_path / "release"
    waiter = tool_wrapper(tmp_path / "waiter", f"touch {rendering}; while [ ! -e {release} ]; "
                                               "do sleep 0.05; done")
    command = subprocess.Popen(
        [CLI, "batch", str(clip), "-o", str(tmp_path / "out"), "--segment-frames", "16",
         "--min-face-factor", "4"] + (["--dashboard"] if dashboard else []),
        env={**os.environ, "LUMISCOPE_CLI": waiter}, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not rendering.exists() and command.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert rendering.exists(), "no segment started"
        addresses = listening(command.pid)
    finally:
        release.touch()
        _, stderr = command.communicate(timeout=120)
        taken.close()
    assert command.returncode == 0, stderr
    assert addresses and {ip for ip, _ in addresses} == {"127.0.0.1"}, addresses
    lines = stderr.strip().splitlines()
    assert lines[-1].startswith("lumiscope batch: 1 of 1 inputs written")
    if dashboard:
        assert len(lines) == 2 and lines[0].startswith("lumiscope batch: Dask's dashboard"), stderr
        port = int(lines[0].split("127.0.0.1:")[1].split("/")[0])
        assert port != 8787 and ("127.0.0.1", port) in addresses
    else:
        assert len(lines) == 1, stderr
        assert 8787 not in {port for _, port in addresses}
