"""What a batch's tasks run on a worker: a video's segment, a whole input, the join of the
segments, the records of finished outputs, and the guard that turns the tool's refusals into
values (which Dask neither retries nor logs) while a killed tool is retried."""

import dataclasses
import os
import shutil

from ._batch_tool import BatchError, ToolKilled, _probe, _run_tool, find_cli

# How often Dask runs a task again after its tool process was killed.
TOOL_RETRIES = 2


@dataclasses.dataclass
class _Failed:
    """What a task returns when its input cannot be rendered (the tool's own refusal, which
    another try would repeat): a value, not an exception, so Dask neither retries it nor logs
    it."""
    message: str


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
