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

A failure is the tool's message with its input named; a segment whose tool process was killed (by
a signal, such as the kernel's out-of-memory killer) is retried by Dask, twice. With no client,
the run makes a cluster of its own on this machine, listening on 127.0.0.1 only and without a
dashboard unless dashboard=True, sized to the work: a worker process per task up to half the
cores, each task scanning on its share of them.

The workers must see the inputs and output_dir under the same paths as the caller (a shared file
system), and have the tool: LUMISCOPE_CLI, else the one installed beside this package, else the
source tree's build/lumiscope, else `lumiscope` on PATH.
"""

import argparse
import concurrent.futures
import contextlib
import dataclasses
import hashlib
import json
import logging
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time
import warnings

DEFAULT_SEGMENT_FRAMES = 250

# The tool's options that batch passes on, by their Python names, and how each is written: "value"
# (--name=VALUE), "flag" (--name when true), "path" (--name=ABSOLUTE_PATH) or "range" (--name=A:B
# from "A:B" or a pair, None leaving an end open). The others (output, frame ranges, the
# encoder's and the scan's threads, messages) are batch's own.
SETTINGS = {
    "cascade": "path",
    "min_face_factor": "value",
    "mode": "value",
    "scale_factor": "value",
    "min_size": "value",
    "max_size": "value",
    "view": "value",
    "colormap": "value",
    "stages": "range",
    "window_sizes": "range",
    "min_neighbors": "value",
    "group_eps": "value",
    "overlay": "value",
    "side_by_side": "flag",
    "legend": "flag",
    "normalise": "value",
    "range": "range",
    "crf": "value",
    "fps": "value",
    "strict": "flag",
}

# How often Dask runs a task again after its tool process was killed.
TOOL_RETRIES = 2

_SEGMENTS_DIR = ".lumiscope-segments"


class BatchError(Exception):
    """An input that could not be rendered; the message is the tool's."""


class ToolKilled(Exception):
    """The tool's process was ended by a signal: the task is worth another try."""


@dataclasses.dataclass
class _Failed:
    """What a task returns when its input cannot be rendered (the tool's own refusal, which
    another try would repeat): a value, not an exception, so Dask neither retries it nor logs
    it."""
    message: str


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


def _range_text(name, value):
    if isinstance(value, str):
        return value
    try:
        low, high = value
    except (TypeError, ValueError):
        raise ValueError(f"{name} wants 'A:B' or a pair (A, B), not {value!r}") from None
    return f"{'' if low is None else low}:{'' if high is None else high}"


def settings_args(settings):
    """The tool's options for these settings: min_face_factor=8 is --min-face-factor=8, True a
    flag, a pair (low, high) or "low:high" for range, stages and window_sizes LOW:HIGH.
    Raises ValueError for a setting the tool does not take."""
    args = []
    for name in sorted(settings):
        value = settings[name]
        kind = SETTINGS.get(name)
        if kind is None:
            raise ValueError(f"unknown setting {name!r}: batch takes {', '.join(SETTINGS)}")
        option = "--" + name.replace("_", "-")
        if value is None or value is False:
            continue
        if kind == "flag" or value is True:
            args.append(option)
        elif kind == "range":
            args.append(f"{option}={_range_text(name, value)}")
        elif kind == "path":
            args.append(f"{option}={os.path.abspath(value)}")
        else:
            args.append(f"{option}={value}")
    return args


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _run_tool(cli, args):
    done = subprocess.run([cli] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode < 0:
        raise ToolKilled(f"the tool was killed by {_signal_name(-done.returncode)}")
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
        raise BatchError(f"gave {held} frames, not {count}")
    return True


def _render_whole(cli, path, output, args, threads, record):
    """Renders a whole input into output as one task."""
    _run_tool(cli, [path, "-o", output, "--threads", str(_scan_threads(threads)), "-q"] + args)
    _write_record(record)


def _join(cli, segments, output, record, keep_segments, *rendered):
    """Joins the finished segments in order into output, which appears only when whole."""
    if any(isinstance(value, _Failed) for value in rendered):
        return  # a segment failed: its input has failed, there is nothing to join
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
    frames: int = 0            # the input's frames
    segments: int = 0          # the input's segments (1 for one rendered whole)
    rendered: int = 0          # of which this run rendered
    kept: int = 0              # of which an earlier run had rendered
    frames_rendered: int = 0   # the frames of the segments this run rendered
    up_to_date: bool = False   # the output was there already, from the same input and settings
    error: str = None
    notes: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class BatchResult:
    inputs: list
    seconds: float             # the whole run, the cluster's start and end included
    workers: int

    @property
    def errors(self):
        return [item for item in self.inputs if item.error]

    def summary(self):
        written = sum(1 for item in self.inputs if not item.error)
        segments = sum(item.segments for item in self.inputs)
        rendered = sum(item.rendered for item in self.inputs)
        kept = sum(item.kept for item in self.inputs)
        frames = sum(item.frames_rendered for item in self.inputs)
        rate = f", {frames / self.seconds:.1f} fps" if self.seconds > 0 and frames else ""
        return (f"lumiscope batch: {written} of {len(self.inputs)} inputs written, "
                f"{len(self.errors)} failed; {segments} segments, {rendered} rendered, "
                f"{kept} kept from before; {frames} frames rendered in "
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


def _local_workers(renders, cores):
    """The worker processes of a cluster made for `renders` rendering tasks: one per task, up to
    half the cores. A segment's encoder runs on one thread, so one process cannot use a machine:
    its tasks have to run side by side, and each process also keeps a decoder and its frames in
    flight busy beside its scan threads."""
    return max(1, min(renders, cores // 2))


def _port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


@contextlib.contextmanager
def _quiet_dask():
    """Dask's warnings (a port in use, a slow start) kept from the user: a run made here says
    what went wrong in its own words."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", module=r"(distributed|tornado|dask)(\.|$)")
        yield


def _local_cluster(count, dashboard):
    """A cluster of `count` worker processes of one task slot each on this machine. Every server
    (scheduler, nannies, workers and their HTTP servers) listens on 127.0.0.1 only; the HTTP
    servers, which Dask always starts, answer only health checks unless dashboard is asked for,
    when the scheduler's serves Dask's dashboard on 127.0.0.1:8787 (another port if that one is
    taken)."""
    import dask
    from distributed import Client, Nanny, Scheduler, SpecCluster
    quiet = logging.CRITICAL
    config = {} if dashboard else {"distributed.scheduler.http.routes": ["distributed.http.health"],
                                   "distributed.worker.http.routes": ["distributed.http.health"]}
    port = 8787 if dashboard and _port_free(8787) else 0
    scheduler = {"cls": Scheduler,
                 "options": {"host": "127.0.0.1", "port": 0, "protocol": "tcp://",
                             "dashboard": bool(dashboard), "dashboard_address": f"127.0.0.1:{port}"}}
    worker = {"cls": Nanny,
              "options": {"host": "127.0.0.1", "protocol": "tcp://", "nthreads": 1,
                          "dashboard": False, "dashboard_address": "127.0.0.1:0",
                          "silence_logs": quiet}}
    with dask.config.set(config):
        cluster = SpecCluster(scheduler=scheduler, workers={i: worker for i in range(count)},
                              worker=worker, silence_logs=quiet, name="lumiscope batch")
    try:
        return Client(cluster), cluster
    except BaseException:
        cluster.close()
        raise


def _dashboard_note(cluster):
    link = cluster.dashboard_link
    try:
        import bokeh  # noqa: F401  (Dask's dashboard pages are drawn with it)
    except ImportError:
        base = link.rsplit("/", 1)[0]
        return (f"Dask's dashboard needs Python's bokeh, which is not installed; the scheduler's "
                f"own pages are at {base}/info/main/workers.html")
    return f"Dask's dashboard is at {link}"


def _task_failure(error):
    """A task's exception in the tool's words, for an input's error."""
    from distributed import KilledWorker
    if isinstance(error, ToolKilled):
        message = f"{error} each of {TOOL_RETRIES + 1} times it ran"
    elif isinstance(error, KilledWorker):
        message = "the worker process running it died each time it ran"
    else:
        message = str(error) or type(error).__name__
    return message


def _guarded(function, *arguments):
    """Runs a task's function; a refusal of the tool (which another try would repeat) is the
    task's value, a killed tool process its exception (which Dask retries)."""
    try:
        return function(*arguments)
    except (BatchError, OSError, ValueError) as error:
        return _Failed(str(error) or type(error).__name__)


def _probe_on_worker(cli, path):
    return _guarded(lambda: _probe(cli or find_cli(), path))


def _segment_on_worker(cli, threads, path, start, count, segment, args):
    return _guarded(lambda: _render_segment(cli or find_cli(), path, start, count, segment, args,
                                            threads))


def _whole_on_worker(cli, threads, path, output, args, record):
    return _guarded(lambda: _render_whole(cli or find_cli(), path, output, args, threads,
                                          record) or True)


def _join_on_worker(cli, *arguments):
    return _guarded(lambda: _join(cli or find_cli(), *arguments))


@dataclasses.dataclass
class _Render:
    """One rendering task of an input: a segment, or the whole input."""
    what: str          # how the failure names it ("frames 0 to 249"), empty for a whole input
    frames: int
    function: object
    arguments: tuple
    key: str


@dataclasses.dataclass
class _Work:
    item: InputResult
    key: str
    renders: list
    join: tuple = None  # the join's arguments after the tool's, the renders' values following


def _plan(item, facts, output_dir, args, version, segment_frames, keep_segments, cli, names):
    """An input's tasks once its probe is back, or None when it has none (up to date, or
    failed)."""
    name = _output_name(item.input, facts)
    if name in names:
        item.error = f"it would be written as {name}, as {names[name]} is"
        return None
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
        item.segments = item.kept = (1 if facts["frames"] <= 0
                                     else -(-facts["frames"] // segment_frames))
        return None
    source = os.path.abspath(item.input)
    global_colours = "--normalise=global" in args and not any(a.startswith("--range=") for a in args)
    whole = (not facts["video"] or facts["sequence"] or facts["kind"] in (".gif", "")
             or facts["frames"] <= 0 or global_colours)
    if whole:
        item.segments = 1
        return _Work(item, key, [_Render("", max(facts["frames"], 0), _whole_on_worker,
                                    (source, item.output, args, record),
                                    f"lumiscope-whole-{key}")])
    directory = os.path.join(output_dir, _SEGMENTS_DIR, f"{stem}-{key}")
    os.makedirs(directory, exist_ok=True)
    segments, renders = [], []
    for start in range(0, facts["frames"], segment_frames):
        count = min(segment_frames, facts["frames"] - start)
        segment = os.path.join(directory, f"{start:09d}+{count}{facts['kind']}")
        segments.append(segment)
        if os.path.exists(segment):
            item.kept += 1  # finished by an earlier run
            continue
        renders.append(_Render(f"frames {start} to {start + count - 1}", count,
                               _segment_on_worker, (source, start, count, segment, args),
                               f"lumiscope-segment-{key}-{start}"))
    item.segments = len(segments)
    return _Work(item, key, renders, (segments, item.output, record, keep_segments))


def run(inputs, output_dir, client=None, *, segment_frames=DEFAULT_SEGMENT_FRAMES, workers=None,
        threads=None, keep_segments=False, progress=False, cli=None, dashboard=False,
        **settings):
    """Renders every input (video files, frame directories or patterns, images) into output_dir
    with the tool's settings (min_face_factor=8, overlay=0.6, side_by_side=True, view="work",
    colormap="viridis", stages=(3, None), range=(a, b), ...: SETTINGS), on client, or on a
    cluster of `workers` processes made for the run on this machine (default: one per rendering
    task, up to half the cores), listening on 127.0.0.1 only, with Dask's dashboard only if
    dashboard is true. threads: the scan threads of each task (default: each worker's share of
    its machine's cores). keep_segments keeps a video's segment files after the join. cli: the
    tool's path on the workers (default: find_cli() on each). An input that fails does not stop
    the others: its error is in the result. Returns a BatchResult."""
    from distributed import as_completed

    started = time.monotonic()
    args = settings_args(settings)
    if segment_frames < 1:
        raise ValueError("segment_frames must be at least 1")
    if client is not None and (workers is not None or dashboard):
        raise ValueError("workers and dashboard are for the cluster a run makes, not with a client")
    output_dir = os.path.abspath(output_dir)
    os.makedirs(output_dir, exist_ok=True)
    local_cli = cli or find_cli()
    results = [InputResult(path) for path in inputs]
    names = {}
    bar = _Bar(progress)
    cluster = None
    quiet = contextlib.ExitStack()
    try:
        if client is None:
            # This machine's own cluster: the inputs are probed here, at once, so that the
            # cluster is made for the work there is (and not at all when there is none).
            with concurrent.futures.ThreadPoolExecutor(min(32, len(results) + 1)) as pool:
                asked = pool.submit(_run_tool, local_cli, ["--version"])
                probes = [pool.submit(_guarded, _probe, local_cli, os.path.abspath(item.input))
                          for item in results]
                version = asked.result().stdout.strip()
                planned = []
                for item, probe in zip(results, probes):
                    try:
                        facts = probe.result()
                    except ToolKilled as error:
                        facts = _Failed(str(error))
                    if isinstance(facts, _Failed):
                        item.error = facts.message
                        continue
                    work = _plan(item, facts, output_dir, args, version, segment_frames,
                                 keep_segments, cli, names)
                    if work:
                        planned.append(work)
            renders = sum(len(work.renders) for work in planned)
            if not planned:
                return BatchResult(results, time.monotonic() - started, 0)
            cores = len(os.sched_getaffinity(0))
            count = workers or _local_workers(renders, cores)
            threads = threads or max(1, cores // count)
            quiet.enter_context(_quiet_dask())
            client, cluster = _local_cluster(count, dashboard)
            if dashboard:
                print(f"lumiscope batch: {_dashboard_note(cluster)}", file=sys.stderr)
        else:
            version = _run_tool(local_cli, ["--version"]).stdout.strip()
            planned = None
            threads = threads or _worker_threads(client)

        futures = as_completed()
        roles = {}  # each future's role ("probe", "render" or "join"), its input and its render

        def submit(role, item, render, function, *arguments, **options):
            future = client.submit(function, *arguments, pure=False, retries=TOOL_RETRIES,
                                   **options)
            roles[future] = (role, item, render)
            futures.add(future)
            return future

        def start(work):
            pending = [submit("render", work.item, render, render.function, cli, threads,
                              *render.arguments, key=render.key) for render in work.renders]
            bar.add(len(pending))
            if work.join:
                submit("join", work.item, None, _join_on_worker, cli, *work.join, *pending,
                       key=f"lumiscope-join-{work.key}")

        if planned is None:
            for item in results:
                submit("probe", item, None, _probe_on_worker, cli, os.path.abspath(item.input))
        else:
            for work in planned:
                start(work)

        for future in futures:
            role, item, render = roles.pop(future)
            try:
                value = future.result()
            except Exception as error:  # the task's failure, reported with its input
                value = _Failed(_task_failure(error))
            if role == "render":
                bar.step()
            if isinstance(value, _Failed):
                if not item.error:
                    what = render.what if render else ""
                    item.error = f"{what}: {value.message}" if what else value.message
                continue
            if role == "probe":
                work = _plan(item, value, output_dir, args, version, segment_frames,
                             keep_segments, cli, names)
                if work:
                    start(work)
            elif role == "render" and value:
                item.rendered += 1
                item.frames_rendered += render.frames
        bar.finish()
        return BatchResult(results, time.monotonic() - started,
                           len(client.scheduler_info()["workers"]))
    finally:
        if cluster is not None:
            client.close()
            cluster.close()
        quiet.close()


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="lumiscope batch",
        description="Renders many inputs (videos, frame directories, images) into DIR, one output "
                    "each named after its input, on a Dask cluster: videos in segments of frames, "
                    "joined without re-encoding. A rerun renders only what is missing.",
        epilog="Settings are the tool's own (lumiscope --help), applied to every input; a video "
               "under --normalise global without --range is rendered whole, as one task, since "
               "its colours depend on all of its frames. Exit status 0, or 2 when an input "
               "failed (all of them are listed at the end).")
    parser.add_argument("inputs", nargs="+", metavar="INPUTS")
    parser.add_argument("-o", "--output", required=True, metavar="DIR")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running dask-scheduler (tcp://HOST:8786); default: a cluster of "
                             "this machine, made for the run, listening on 127.0.0.1 only")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of that cluster (default: one per task, up to half "
                             "the cores)")
    parser.add_argument("--dashboard", action="store_true",
                        help="serve Dask's dashboard of that cluster on 127.0.0.1:8787 (another "
                             "port when that one is taken; the address is printed)")
    parser.add_argument("--segment-frames", type=int, default=DEFAULT_SEGMENT_FRAMES, metavar="N",
                        help=f"frames per segment of a video (default {DEFAULT_SEGMENT_FRAMES})")
    parser.add_argument("--threads", type=int, metavar="N",
                        help="scan threads per segment (default: each worker's share of its cores)")
    parser.add_argument("--keep-segments", action="store_true",
                        help="keep the segment files after the join")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar, no summary")
    group = parser.add_argument_group("settings (the tool's options, passed to every segment)")
    takes_value = set()
    for name, kind in SETTINGS.items():
        option = "--" + name.replace("_", "-")
        spellings = [option, "--normalize"] if name == "normalise" else [option]
        if kind == "flag":
            group.add_argument(*spellings, dest=name, action="store_true")
        else:
            group.add_argument(*spellings, dest=name, metavar=name.upper())
            takes_value.update(spellings)
    # "--range -500:300": a value that starts with "-" is the option's, as the tool reads it.
    argv = list(sys.argv[1:] if argv is None else argv)
    joined = []
    for arg in argv:
        if joined and joined[-1] in takes_value and arg.startswith("-") and arg != "-":
            joined[-1] = f"{joined[-1]}={arg}"
        else:
            joined.append(arg)
    options = parser.parse_args(joined)
    settings = {name: getattr(options, name) for name in SETTINGS}
    if options.scheduler and (options.workers is not None or options.dashboard):
        parser.error("--workers and --dashboard are for the local cluster, not with --scheduler")
    if options.workers is not None and options.workers < 1:
        parser.error("--workers wants 1 or more")
    # Dask's own log lines (a worker restarted, a connection closed) are not the user's business:
    # failures are reported below, in the tool's words.
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    client = None
    try:
        if options.scheduler:
            from distributed import Client
            client = Client(options.scheduler)
        result = run(options.inputs, options.output, client, segment_frames=options.segment_frames,
                     workers=options.workers, threads=options.threads,
                     keep_segments=options.keep_segments, progress=not options.quiet,
                     dashboard=options.dashboard, **settings)
    except KeyboardInterrupt:
        print("lumiscope batch: interrupted; finished segments are kept for a rerun", file=sys.stderr)
        return 130
    except (BatchError, ToolKilled, ValueError, OSError) as error:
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
