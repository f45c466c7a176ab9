"""Many inputs rendered on a Dask cluster, videos in segments: lumiscope.batch.run and the
command `lumiscope batch`.

    import distributed, lumiscope.batch
    client = distributed.Client("tcp://scheduler:8786")     # or none: a LocalCluster
    result = lumiscope.batch.run(["a.mp4", "b.mkv", "photo.jpg"], "out/", client,
                                 min_face_factor=8, overlay=0.6)
    print(result.summary())

Each input gives one output in output_dir, named after it and of its kind (a video stays a video
of its container, an image an image, a directory of frames a directory of frames), rendered by
the command-line tool `lumiscope` with the settings given (its options, in Python's spelling).

A video is split into segments of segment_frames frames. Each segment is a task that runs the
tool on its frame range (--start-frame, --frames) and writes a segment file; a last task joins
them in order without re-encoding (`lumiscope join`). Only paths and frame ranges go through the
scheduler. The encoder runs on one thread per segment at fixed settings, so a segment has the same
bytes on any worker and on every try: a worker killed mid-segment is retried by Dask and the
output is the same as a clean run's. Segment files are named after the input (its path, size and
modification time), the range and the settings, and are written whole, so a run that is
interrupted keeps its finished segments and a rerun renders only the missing ones. Outputs also
appear only when whole; they are kept beside a record of what made them, and an input whose
output is up to date is not rendered again.

Images, frame directories, GIFs, and videos under normalise="global" without a range (whose
colours depend on every frame) are rendered whole, as one task each.

The workers must see the inputs and output_dir under the same paths as the caller (a shared file
system), and have the tool: LUMISCOPE_CLI, else the one installed beside this package, else the
source tree's build/lumiscope, else `lumiscope` on PATH.
"""

import argparse
import dataclasses
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

DEFAULT_SEGMENT_FRAMES = 250

# The tool's options that batch passes on, by their Python names; the others (output, frame
# ranges, the encoder's threads, messages) are batch's own.
SETTINGS = ("cascade", "min_face_factor", "overlay", "side_by_side", "legend", "normalise",
            "range", "crf", "fps", "strict")

_SEGMENTS_DIR = ".lumiscope-segments"


class BatchError(Exception):
    """An input that could not be rendered; the message is the tool's."""


def find_cli():
    """The tool this machine runs segments with."""
    override = os.environ.get("LUMISCOPE_CLI")
    if override:
        return override
    here = pathlib.Path(__file__).resolve().parent
    candidates = []
    try:
        from ._installed import BIN_DIR
        candidates.append(here / BIN_DIR / "lumiscope")
    except ImportError:
        pass
    candidates.append(here.parent.parent / "build" / "lumiscope")
    for candidate in candidates:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    found = shutil.which("lumiscope")
    if found:
        return found
    raise BatchError("the lumiscope tool was not found: set LUMISCOPE_CLI to its path, or install it")


def settings_args(settings):
    """The tool's options for these settings: min_face_factor=8 is --min-face-factor=8, True a
    flag, a (min, max) range MIN:MAX. Raises ValueError for a setting the tool does not take."""
    args = []
    for name in sorted(settings):
        value = settings[name]
        if name not in SETTINGS:
            raise ValueError(f"unknown setting {name!r}: batch takes {', '.join(SETTINGS)}")
        option = "--" + name.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            args.append(option)
        elif name == "range":
            low, high = value
            args.append(f"{option}={low}:{high}")
        elif name == "cascade":
            args.append(f"{option}={os.path.abspath(value)}")
        else:
            args.append(f"{option}={value}")
    return args


def _run_tool(cli, args):
    done = subprocess.run([cli] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        message = done.stderr.strip().splitlines()
        raise BatchError(message[-1].removeprefix("lumiscope: ") if message else
                         f"lumiscope ended with status {done.returncode}")
    return done


def _probe(cli, path):
    """What the tool reads in an input: its kind, and its frames counted in the file."""
    facts = json.loads(_run_tool(cli, ["probe", path]).stdout)
    if facts["video"] and not facts["sequence"] and 0 < facts["declared_frames"] != facts["frames"]:
        facts["note"] = (f"{path} declares {facts['declared_frames']} frames and holds "
                         f"{facts['frames']}")
    return facts


def _scan_threads(threads):
    """The scan threads of a segment on this worker: its share of the machine's cores."""
    if isinstance(threads, int):
        return threads
    try:
        from distributed import get_worker
        address = get_worker().address
    except (ImportError, ValueError):
        address = None
    return threads.get(address, min(threads.values(), default=1))


def _render_segment(cli, path, start, count, segment, args, threads):
    """Renders frames start to start + count of a video into the file segment (written whole by
    the tool), and checks that it holds them all. Returns whether it rendered anything."""
    if os.path.exists(segment) and _probe(cli, segment)["frames"] == count:
        return False
    _run_tool(cli, [path, "-o", segment, "--start-frame", str(start), "--frames", str(count),
                    "--encoder-threads", "1", "--threads", str(_scan_threads(threads)), "-q"]
              + args)
    held = _probe(cli, segment)["frames"]
    if held != count:
        os.unlink(segment)
        raise BatchError(f"{path}: frames {start} to {start + count - 1} gave {held} frames, "
                         f"not {count}")
    return True


def _render_whole(cli, path, output, args, threads, record):
    """Renders a whole input into output as one task."""
    _run_tool(cli, [path, "-o", output, "--threads", str(_scan_threads(threads)), "-q"] + args)
    _write_record(record)


def _join(cli, segments, output, record, keep_segments, *_rendered):
    """Joins the finished segments in order into output, which appears only when whole."""
    if len(segments) == 1:
        # One segment is the output itself: copied beside it, then renamed into place.
        temporary = os.path.join(os.path.dirname(output), f".lumiscope-{os.getpid()}-" +
                                 os.path.basename(output))
        try:
            shutil.copyfile(segments[0], temporary)
            with open(temporary, "rb+") as copy:
                os.fsync(copy.fileno())
            os.replace(temporary, output)
        finally:
            if os.path.exists(temporary):
                os.unlink(temporary)
    else:
        _run_tool(cli, ["join", "-q", "-o", output] + list(segments))
    _write_record(record)
    if not keep_segments:
        shutil.rmtree(os.path.dirname(segments[0]), ignore_errors=True)


def _write_record(record):
    path, key = record
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write(key + "\n")
    os.replace(temporary, path)


def _read_record(path):
    try:
        with open(path) as record:
            return record.read().strip()
    except OSError:
        return None


def _input_key(path, args, version):
    """What a rendering of this input depends on: the file (by path, size and modification
    time), the tool's version and the settings; for a cascade, its bytes too."""
    status = os.stat(path)
    parts = [os.path.abspath(path), str(status.st_size), str(status.st_mtime_ns), version] + args
    for arg in args:
        if arg.startswith("--cascade="):
            parts.append(hashlib.sha256(pathlib.Path(arg.split("=", 1)[1]).read_bytes()).hexdigest())
    return hashlib.sha256("\0".join(parts).encode()).hexdigest()[:20]


def _output_name(path, facts):
    """The output's name in output_dir: the input's, of its kind."""
    path = os.path.normpath(path)
    if facts["sequence"]:
        # A directory of frames gives a directory; a pattern (frames/%04d.png) its directory.
        directory = path if os.path.isdir(path) else os.path.dirname(path)
        return os.path.basename(os.path.abspath(directory)) + "/"
    name = os.path.basename(path)
    stem, extension = os.path.splitext(name)
    kind = facts["kind"]
    if not facts["video"] or not kind or extension.lower() == kind:
        return name
    return stem + kind


@dataclasses.dataclass
class InputResult:
    input: str
    output: str = None
    frames: int = 0
    segments: int = 0          # the input's segments (1 for one rendered whole)
    rendered: int = 0          # of which this run rendered
    up_to_date: bool = False   # the output was there already, from the same input and settings
    error: str = None
    notes: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class BatchResult:
    inputs: list
    seconds: float
    workers: int

    @property
    def errors(self):
        return [item for item in self.inputs if item.error]

    def summary(self):
        written = sum(1 for item in self.inputs if not item.error)
        segments = sum(item.segments for item in self.inputs if not item.error)
        rendered = sum(item.rendered for item in self.inputs if not item.error)
        frames = sum(item.frames for item in self.inputs if not item.error and item.rendered)
        rate = f", {frames / self.seconds:.1f} fps" if self.seconds > 0 and frames else ""
        return (f"lumiscope batch: {written} of {len(self.inputs)} inputs written, "
                f"{len(self.errors)} failed; {segments} segments, {rendered} rendered, "
                f"{segments - rendered} kept from before; {frames} frames rendered in "
                f"{self.seconds:.1f} s{rate} on {self.workers} workers")


class _Bar:
    """A progress bar over segments on standard error, on a terminal only."""

    def __init__(self, shown):
        self.shown = shown and sys.stderr.isatty()
        self.total = self.done = 0
        self.start = time.monotonic()

    def add(self, count):
        self.total += count
        self.draw()

    def step(self):
        self.done += 1
        self.draw()

    def draw(self):
        if not self.shown or not self.total:
            return
        width = 30
        filled = width * self.done // self.total
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} "
                         f"segments, {time.monotonic() - self.start:.0f} s")
        sys.stderr.flush()

    def finish(self):
        if self.shown and self.total:
            sys.stderr.write("\n")


def _worker_threads(client):
    """Each worker's share of its machine's cores, for a task's scan threads: the cores divided
    by the task slots of all workers on that machine."""
    workers = client.scheduler_info()["workers"]
    cores = client.run(lambda: len(os.sched_getaffinity(0)))
    slots = {}
    for info in workers.values():
        slots[info["host"]] = slots.get(info["host"], 0) + info["nthreads"]
    return {address: max(1, cores.get(address, 1) // slots[info["host"]])
            for address, info in workers.items()}


def _default_cluster(workers):
    import logging
    from distributed import Client, LocalCluster
    count = workers or max(1, min(4, len(os.sched_getaffinity(0))))
    cluster = LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None,
                           silence_logs=logging.ERROR)
    return Client(cluster), cluster


def run(inputs, output_dir, client=None, *, segment_frames=DEFAULT_SEGMENT_FRAMES, workers=None,
        threads=None, keep_segments=False, progress=False, cli=None, **settings):
    """Renders every input (video files, frame directories or patterns, images) into output_dir
    with the tool's settings (min_face_factor=8, overlay=0.6, side_by_side=True, range=(a, b),
    ...), on client, or on a LocalCluster of `workers` processes (default up to 4) made for the
    run. threads: the scan threads of each task (default: each worker's share of its machine's
    cores). keep_segments keeps a video's segment files after the join. cli: the tool's path on
    the workers (default: find_cli() on each). An input that fails does not stop the others:
    its error is in the result. Returns a BatchResult."""
    from distributed import as_completed

    args = settings_args(settings)
    if segment_frames < 1:
        raise ValueError("segment_frames must be at least 1")
    output_dir = os.path.abspath(output_dir)
    os.makedirs(output_dir, exist_ok=True)
    local_cli = cli or find_cli()
    version = _run_tool(local_cli, ["--version"]).stdout.strip()
    cluster = None
    if client is None:
        client, cluster = _default_cluster(workers)
    started = time.monotonic()
    bar = _Bar(progress)
    try:
        threads = threads or _worker_threads(client)
        results = [InputResult(path) for path in inputs]
        futures = as_completed()
        # What each future is: ("probe", item), ("segment", item), ("done", item).
        roles = {}
        names = {}

        def submit(role, item, function, *arguments, **options):
            future = client.submit(function, *arguments, pure=False, **options)
            roles[future] = (role, item)
            futures.add(future)
            return future

        for item in results:
            submit("probe", item, _probe_on_worker, cli, os.path.abspath(item.input))

        for future in futures:
            role, item = roles.pop(future)
            if item.error:
                continue
            try:
                value = future.result()
            except Exception as error:  # the input's failure, reported at the end
                item.error = str(error) or type(error).__name__
                if role == "segment":
                    bar.step()
                continue
            if role == "probe":
                _plan(item, value, output_dir, args, version, segment_frames, keep_segments,
                      threads, cli, names, submit, bar)
            elif role == "segment":
                item.rendered += int(bool(value))
                bar.step()
        bar.finish()
        return BatchResult(results, time.monotonic() - started, len(client.scheduler_info()["workers"]))
    finally:
        if cluster is not None:
            client.close()
            cluster.close()


def _probe_on_worker(cli, path):
    return _probe(cli or find_cli(), path)


def _segment_on_worker(cli, *arguments):
    return _render_segment(cli or find_cli(), *arguments)


def _whole_on_worker(cli, *arguments):
    _render_whole(cli or find_cli(), *arguments)
    return True


def _join_on_worker(cli, *arguments):
    _join(cli or find_cli(), *arguments)


def _plan(item, facts, output_dir, args, version, segment_frames, keep_segments, threads, cli,
          names, submit, bar):
    """Submits an input's tasks once its probe is back."""
    name = _output_name(item.input, facts)
    if name in names:
        item.error = f"{item.input} would be written as {name}, as {names[name]} is"
        return
    names[name] = item.input
    item.output = os.path.join(output_dir, name)
    if facts.get("note"):
        item.notes.append(facts["note"])
    key = _input_key(item.input, args, version)
    stem = name.rstrip("/")
    record = (os.path.join(output_dir, _SEGMENTS_DIR, stem + ".done"), key)
    item.frames = facts["frames"]
    if os.path.exists(item.output.rstrip("/")) and _read_record(record[0]) == key:
        item.up_to_date = True
        item.segments = 1 if facts["frames"] <= 0 else -(-facts["frames"] // segment_frames)
        return
    source = os.path.abspath(item.input)
    global_colours = "--normalise=global" in args and not any(a.startswith("--range=") for a in args)
    whole = (not facts["video"] or facts["sequence"] or facts["kind"] in (".gif", "")
             or facts["frames"] <= 0 or global_colours)
    if whole:
        item.segments = 1
        bar.add(1)
        submit("segment", item, _whole_on_worker, cli, source, item.output, args, threads, record,
               key=f"lumiscope-whole-{key}")
        return
    directory = os.path.join(output_dir, _SEGMENTS_DIR, f"{stem}-{key}")
    os.makedirs(directory, exist_ok=True)
    segments, pending = [], []
    for start in range(0, facts["frames"], segment_frames):
        count = min(segment_frames, facts["frames"] - start)
        segment = os.path.join(directory, f"{start:09d}+{count}{facts['kind']}")
        segments.append(segment)
        if os.path.exists(segment):
            continue  # finished by an earlier run
        pending.append(submit("segment", item, _segment_on_worker, cli, source, start, count,
                              segment, args, threads, key=f"lumiscope-segment-{key}-{start}"))
    item.segments = len(segments)
    bar.add(len(pending))
    submit("join", item, _join_on_worker, cli, segments, item.output, record, keep_segments,
           *pending, key=f"lumiscope-join-{key}")


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="lumiscope batch",
        description="Renders many inputs (videos, frame directories, images) into DIR, one output "
                    "each named after its input, on a Dask cluster: videos in segments of frames, "
                    "joined without re-encoding. A rerun renders only what is missing.",
        epilog="Settings are the tool's own (lumiscope --help). Exit status 0, or 2 when an input "
               "failed (all of them are listed at the end).")
    parser.add_argument("inputs", nargs="+", metavar="INPUTS")
    parser.add_argument("-o", "--output", required=True, metavar="DIR")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running dask-scheduler (tcp://HOST:8786); default: a local cluster")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster (default: up to 4)")
    parser.add_argument("--segment-frames", type=int, default=DEFAULT_SEGMENT_FRAMES, metavar="N",
                        help=f"frames per segment of a video (default {DEFAULT_SEGMENT_FRAMES})")
    parser.add_argument("--threads", type=int, metavar="N",
                        help="scan threads per segment (default: each worker's share of its cores)")
    parser.add_argument("--keep-segments", action="store_true",
                        help="keep the segment files after the join")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar, no summary")
    group = parser.add_argument_group("settings")
    group.add_argument("--cascade", metavar="FILE")
    group.add_argument("--min-face-factor", metavar="N")
    group.add_argument("--overlay", metavar="ALPHA")
    group.add_argument("--side-by-side", action="store_true")
    group.add_argument("--legend", action="store_true")
    group.add_argument("--normalise", "--normalize", metavar="MODE")
    group.add_argument("--range", metavar="MIN:MAX")
    group.add_argument("--crf", metavar="N")
    group.add_argument("--fps", metavar="RATE")
    group.add_argument("--strict", action="store_true")
    options = parser.parse_args(argv)
    settings = {name: getattr(options, name) for name in SETTINGS}
    if settings["range"]:
        low, _, high = settings["range"][1:].partition(":")
        settings["range"] = (settings["range"][0] + low, high)
    if options.workers is not None and options.scheduler:
        parser.error("--workers is for the local cluster, not with --scheduler")
    if options.workers is not None and options.workers < 1:
        parser.error("--workers wants 1 or more")
    client = None
    try:
        if options.scheduler:
            from distributed import Client
            client = Client(options.scheduler)
        result = run(options.inputs, options.output, client, segment_frames=options.segment_frames,
                     workers=options.workers, threads=options.threads,
                     keep_segments=options.keep_segments, progress=not options.quiet, **settings)
    except KeyboardInterrupt:
        print("lumiscope batch: interrupted; finished segments are kept for a rerun", file=sys.stderr)
        return 130
    except (BatchError, ValueError, OSError) as error:
        print(f"lumiscope batch: {error}", file=sys.stderr)
        return 2
    finally:
        if client is not None:
            client.close()
    for item in result.inputs:
        for note in item.notes:
            print(f"lumiscope batch: warning: {note}", file=sys.stderr)
    if not options.quiet:
        print(result.summary(), file=sys.stderr)
    for item in result.errors:
        print(f"lumiscope batch: error: {item.input}: {item.error}", file=sys.stderr)
    return 2 if result.errors else 0


if __name__ == "__main__":
    sys.exit(main())
