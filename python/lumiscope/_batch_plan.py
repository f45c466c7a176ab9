"""A batch's plan of an input once it is probed: its output's name, the key of what a rendering
of it depends on (which names its segments and its record, so a rerun renders only what is
missing), and its tasks: one for the whole input, or one per segment and a join."""

import dataclasses
import hashlib
import os
import pathlib

from ._batch_tasks import _read_record, _segment_on_worker, _whole_on_worker

_SEGMENTS_DIR = ".lumiscope-segments"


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
class _Render:
    """One rendering task of an input: a segment, or the whole input."""
    what: str          # how the failure names it ("frames 0 to 249"), empty for a whole input
    frames: int
    function: object
    arguments: tuple
    key: str


@dataclasses.dataclass
class _Work:
    item: object       # the input's InputResult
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
