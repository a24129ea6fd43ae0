"""What the project's Python knows of the command, in one place: the expected
settings (read from expected_settings.tsv beside this file, the table every
kind of test takes its settings from), a master configuration made from
their two value columns (the table master), the paths and log texts of a run, and the figures file.

Imported the same way by every script that needs it:

    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    sys.path.insert(0, os.path.join(TOP, "tests", "support"))
    import kvs_facts  # noqa: E402
"""

import collections
import os

SETTINGS_TSV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected_settings.tsv")

NAME = "kestrune-video-sync"
UNIT = f"{NAME}.service"
IDENTIFIER = NAME
DEFAULTS_LAYER = "/usr/share/ortavel/ortavel.conf"
OVERRIDES_LAYER = "/etc/ortavel/ortavel.conf"
TARGET_DIR = "/etc/kestrune"
TARGET = f"{TARGET_DIR}/video.conf"
# Where a video.conf that exists and does not load is kept before it is
# replaced.
KEPT_TARGET = f"{TARGET}.old"

TYPES = ("int", "boolean", "string")
# group, master key, target key, type, (value 1, value 2); a value is None
# where the table has "-".
Setting = collections.namedtuple("Setting", "group master target type values")


# --------------------------------------------------------------------------
# The expected settings.


def settings(path=SETTINGS_TSV):
    """(common settings, channel settings), each a list of Setting in the
    order the command compares them. A row that does not read as one (a
    wrong number of columns, an unknown group or type) is an error, never
    skipped: a skipped row would silently shrink what every check covers."""
    common, channel = [], []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            cells = line.split("\t")
            if len(cells) != 6 or cells[0] not in ("common", "channel") or cells[3] not in TYPES:
                raise ValueError(f"{path}:{number}: not a row of six tab-separated cells: {line!r}")
            values = tuple(None if cell == "-" else cell for cell in cells[4:])
            row = Setting(cells[0], cells[1], cells[2], cells[3], values)
            (common if row.group == "common" else channel).append(row)
    if not common or not channel or common[0].master != "NumChannels":
        raise ValueError(f"{path}: {len(common)} common and {len(channel)} channel rows, NumChannels not first")
    return common, channel


def master_text(channels):
    """A defaults layer of CHANNELS channels of the table master: the
    first value column for odd channels, the second for even ones."""
    common, channel = settings()
    lines = ["[Common]"]
    lines += [f"{s.master}={channels if s.master == 'NumChannels' else s.values[0]}" for s in common]
    for i in range(1, channels + 1):
        lines.append(f"\n[Channel {i}]")
        lines += [f"{s.master}={s.values[(i - 1) % 2]}" for s in channel]
    return "\n".join(lines) + "\n"


# --------------------------------------------------------------------------
# What a run logs, as (level, text); the levels are those of the log's
# priorities: warning, info, debug.


def initializing(master_key, value):
    return ("debug", f"Initializing '{master_key}' to {value}")


def updated(master_key, old, new):
    return ("debug", f"Updated '{master_key}' from {old} to {new}")


WRITING = ("info", f"Writing {TARGET}")
IN_SYNC = ("info", f"{TARGET} is in sync")


def flushed(path):
    return ("debug", f"Done fdatasync {path}")


def failed_to_read(layer):
    """The start of the warning for a layer that cannot be read; GLib's
    reason follows."""
    return ("warning", f"Failed to read {layer}: ")


def failed_to_sync(master_key):
    return ("warning", f"Failed to sync {master_key}: ")


def failed_to_load(reason):
    """The warning for a video.conf that exists and does not load; reason
    is GLib's."""
    return ("warning", f"Failed to load {TARGET}: {reason}")


KEPT = ("info", f"Kept {TARGET} as {KEPT_TARGET}")
FAILED_TO_SAVE = ("warning", f"Failed to save file {TARGET} : ")
FAILED_TO_OPEN = ("warning", f"Failed to open {TARGET} : ")


def fresh_records(values):
    """The records of a run that finds no video.conf: one per setting, in
    order, then the write and both flushes (the file, and its directory for
    the new entry). values: (master key, value as logged) pairs."""
    return [initializing(key, value) for key, value in values] + [WRITING, flushed(TARGET), flushed(TARGET_DIR)]


def fresh_record_count(channels, table=None):
    """How many records a fresh run at CHANNELS channels sends: one per
    setting, then the write and both flushes."""
    common, channel = table or settings()
    return len(fresh_records([(s.master, None) for s in common + channel * channels]))


def kept_records(reason):
    """The records of a run that finds a video.conf that exists and does not
    load, for GLib's reason, where all that did parse is in step with the
    master (so no per-key record), and keeps it: the warning, the keep, the
    write and both flushes (the directory for the new entry)."""
    return [failed_to_load(reason), KEPT, WRITING, flushed(TARGET), flushed(TARGET_DIR)]


def update_records(changes):
    """The records of a run that changes some values of a video.conf that
    loaded: changes are (master key, old, new); the file is replaced, and
    its directory already had the entry."""
    return [updated(key, old, new) for key, old, new in changes] + [WRITING, flushed(TARGET)]


# --------------------------------------------------------------------------
# Figures.


def figure(name, value, path=None):
    """Appends the figure "name: value" to path, by default $KVS_FIGURES
    (nothing is written where neither names a file), and returns the line."""
    line = f"{name}: {value}"
    path = path or os.environ.get("KVS_FIGURES")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(line + "\n")
    return line
