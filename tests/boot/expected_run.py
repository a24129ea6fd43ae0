"""The expected-run model of the boot suite: what a run of the command must
log and write for the master layers it reads, which the boot judge
(judge_run, judge_price) compares a run against. The values come from the
layers, read with GLib's own key-file reader as the command reads them, and
the hand-written table of expected settings (tests/support's
expected_settings.tsv), never from the command's own tables; the texts of
the records are kvs_facts's, which the tests that need no GLib share."""

from gi.repository import GLib

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
import kvs_check
import kvs_facts

# What the failures scenario appends to a video.conf in step, as someone
# editing it by hand might: a note without "#", which no key file holds,
# then a group of its own. GLib stops at the note, so all from it on is what
# a rewrite loses and the kept file saves.
HAND_EDIT_LINES = "note: night profile\n[Vendor]\nProfile=night\n"


# --------------------------------------------------------------------------
# The values a run compares and the file it writes.


def typed(master, group, key, kind):
    """A setting of the joined master as the command logs and writes it, or
    None where GLib cannot read it as its type (or it is missing)."""
    try:
        if kind == "int":
            return str(master.get_integer(group, key))
        if kind == "boolean":
            return "true" if master.get_boolean(group, key) else "false"
        return master.get_string(group, key)
    except GLib.Error:
        return None


def expected_values(defaults, overrides, table):
    """[(target group, master key, target key, kind, value)] in the order the
    command compares them, for the merged layers: joined with one newline
    and parsed once, so that a key of the overrides wins."""
    text = kvs_check.read(defaults) + "\n" + kvs_check.read(overrides)
    master = GLib.KeyFile()
    master.load_from_data(text, len(text.encode("utf-8")), GLib.KeyFileFlags.NONE)
    common, channel = table
    rows = [("Common", s.master, s.target, s.type, typed(master, "Common", s.master, s.type)) for s in common]
    channels = int(typed(master, "Common", "NumChannels", "int") or 0)
    for i in range(channels):
        group = f"Channel {i + 1}"
        rows += [(f"VideoChannel {i}", s.master, s.target, s.type, typed(master, group, s.master, s.type))
                 for s in channel]
    return rows


def load_failure(data):
    """GLib's reason why key-file bytes do not load, as the command's load of
    video.conf gives it; None where they load."""
    text = data.decode("utf-8")
    try:
        GLib.KeyFile().load_from_data(text, len(data), GLib.KeyFileFlags.NONE)
    except GLib.Error as e:
        return e.message
    return None


def target_bytes(rows):
    """video.conf as written from nothing: the groups in order, a blank line
    between them, the keys in table order. Spelled out here, not by GLib's
    writer: the point of the check is the exact bytes the command wrote, and
    the same writer on both sides would agree with any change of it."""

    def spelled(value):
        # A string value as a key file holds it: the escapes of its
        # control characters and backslash, a leading space as "\s".
        out = value.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t").replace("\r", "\\r")
        return "\\s" + out[1:] if out.startswith(" ") else out

    text, group = "", None
    for target_group, _, target_key, kind, value in rows:
        if target_group != group:
            text += ("\n" if group is not None else "") + f"[{target_group}]\n"
            group = target_group
        text += f"{target_key}={spelled(value) if kind == 'string' else value}\n"
    return text.encode("utf-8")


# --------------------------------------------------------------------------
# What a run logs, as (level, text), for the kinds of run the judge expects
# whole.


def fresh_records(rows):
    """A run that finds no video.conf, for the rows of expected_values."""
    return kvs_facts.fresh_records((key, value) for _, key, _, _, value in rows)


def update_records(old, new):
    """A run that finds video.conf written for the rows OLD and changes it to
    NEW: one record per changed value."""
    return kvs_facts.update_records((n[1], o[4], n[4]) for o, n in zip(old, new) if o[4] != n[4])


def kept_records(reason):
    """A run that keeps a video.conf that does not load, for GLib's REASON."""
    return kvs_facts.kept_records(reason)


IN_SYNC_RECORDS = [kvs_facts.IN_SYNC]


def hand_edited(before):
    """video.conf's bytes BEFORE with the hand edit appended, and GLib's
    reason for not loading them; ValueError where they load, which would
    leave a kept run nothing to keep."""
    edited = before + HAND_EDIT_LINES.encode("utf-8")
    reason = load_failure(edited)
    if reason is None:
        raise ValueError("the hand-edited file loads with GLib")
    return edited, reason
