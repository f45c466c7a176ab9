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
import logging
import os
import sys
import time

# The modules beside this one: _batch_tool the tool (finding it, its options, running and
# probing), _batch_plan an input's output, key and tasks, _batch_tasks what the tasks run on a
# worker, _batch_cluster the cluster a run makes of its own. The public names (SETTINGS,
# TOOL_RETRIES, BatchError, ToolKilled, find_cli, settings_args) are this module's as well.
from ._batch_cluster import (_dashboard_note, _local_cluster, _local_workers, _quiet_dask,
                             _worker_threads)
from ._batch_plan import _plan
from ._batch_tasks import (TOOL_RETRIES, _Failed, _guarded, _join_on_worker, _probe_on_worker,
                           _task_failure)
from ._batch_tool import (SETTINGS, BatchError, ToolKilled, _probe, _run_tool, find_cli,
                          settings_args)

DEFAULT_SEGMENT_FRAMES = 250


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
