"""The tool as lumiscope.batch runs it: where it is, its options for a batch's settings, running
it (its refusals and its deaths by a signal told apart) and probing an input with it."""

import json
import os
import pathlib
import shutil
import signal
import subprocess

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


class BatchError(Exception):
    """An input that could not be rendered; the message is the tool's."""


class ToolKilled(Exception):
    """The tool's process was ended by a signal: the task is worth another try."""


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
