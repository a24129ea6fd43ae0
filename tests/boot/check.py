#!/usr/bin/python3
"""Host side of the boot suite: judges what kvs-boot-harness recorded in a
booted machine (a container or an emulated device) against exact
expectations, computed here from the master layers (read with GLib's own
key-file reader, as the command reads them) and the hand-written table of
expected settings (tests/support/expected_settings.tsv), never from the
command's own tables.

Interface (shared by every machine of the suite; keep it stable):

    check.py CHECK DIR [--OPTION VALUE...]   exit 0 when every check passed,
                                             1 if not; the options are the
                                             fields of Options

DIR is one "collect LABEL" directory of the harness. CHECK is one of:

    fresh        a fresh run (no video.conf before): unit active (exited) and
                 Result=success; exactly the records of a fresh run, in
                 order, each with SYSLOG_IDENTIFIER=kestrune-video-sync,
                 SYSLOG_FACILITY=20, the PRIORITY of its level and
                 SYSLOG_PID equal to _PID; video.conf has the expected bytes,
                 mode 0644, root:root; /etc/kestrune holds nothing else (no
                 video.conf.old either); the unit's start timeout is the
                 shipped one and finite. Needs --defaults, --overrides.
    in-sync      exactly one record, "/etc/kestrune/video.conf is in sync";
                 video.conf untouched since --previous (inode, mtime, bytes)
                 and the entries of /etc/kestrune the same (so no
                 video.conf.old appeared).
                 With --package-version and --unit-file: that version
                 installed, its unit file the one that ran, the unit enabled.
    updated      the master changed since --previous: one "Updated" record
                 per changed setting, "Writing", the file's flush; the new
                 bytes, mode kept; nothing else in /etc/kestrune. Needs
                 --defaults, --overrides (the new layers) and
                 --previous-overrides (the layers of --previous;
                 --previous-defaults too when the defaults changed).
    missing-layer  one warning "Failed to read LAYER: ...", nothing else; the
                 unit succeeds; video.conf untouched since --previous.
                 --layer names the missing one.
    kept         video.conf of --previous, in step, edited by hand (HAND_EDIT
                 appended: a line that is no key-value pair, group or comment,
                 then a group of its own), then a run: the warning "Failed to
                 load /etc/kestrune/video.conf: " with GLib's own reason for
                 the edited bytes (which names the line), "Kept ... as
                 ....old", "Writing", both flushes, nothing else; the unit
                 succeeds; video.conf.old is the edited file, byte for byte,
                 the same inode, mode 0644, root:root; video.conf the fresh
                 bytes again, a new inode; /etc/kestrune holds these two.
                 Needs --defaults, --overrides, --previous.
    monitor      the integrator's monitoring command run at the end of the
                 boot (harness "monitor"): it exited --monitor-status, and
                 printed every warning of this boot from the command, in
                 order, one line each, and nothing else; 0 only where this
                 boot has none, 1 only where it has some.
    target-dir-removed  /etc/kestrune removed before the run: either the
                 directory is made again and a fresh file written, or the
                 failed save and the failed open are logged and nothing is
                 created; the unit succeeds either way. Says which happened.
                 Needs --defaults, --overrides.
    timeout      a run that never ends: the unit failed with Result=timeout,
                 multi-user.target is active, video.conf untouched since
                 --previous. --timeout is the start timeout in force.
    count        a fresh run at many channels: how many of its records
                 reached the journal (a figure), all of them where the
                 unit's log rate limit (or journald's default) lets them
                 through on any disk; the expected
                 bytes; the unit succeeded.
    timing       the unit's in-sync run and the same run as a plain transient
                 service kvs-unsandboxed.service (collect DIR with that unit):
                 both in sync; figures of where the time goes.
    price        what the unit's sandbox costs (harness "price"): every run
                 of every variant exited 0 with Result=success and logged
                 only "is in sync", every round ran every variant, video.conf
                 untouched; figures: per variant the median of its fork to
                 exit (ExecMainStart to ExecMainExit, which holds the sandbox
                 set-up) and the median of its ratio to the reference's run
                 of the same round. Never judged on time.
    probe        the sandbox probe (its lines in the journal, and those the
                 harness read from outside the probe's process in
                 probe-outside): every check of PROBE_CHECKS there exactly
                 once per run; confined, every one held but those the
                 unit's settings do not claim (CLAIMED_ONLY_WITH), which are
                 reported, and only those may say "n/a"; plain, every one open that the machine
                 (--machine) does not deny to any service, the two that must
                 work everywhere held; /dev/log reached the journal from both.
    after-cut    the boot after a power cut that came right after a fresh
                 write's last flush: the boot's own fsck checked the root
                 file system and left it clean (whether it replayed the
                 journal is a figure), the run is in sync, video.conf has
                 the fresh bytes, mode 0644, root:root, and nothing else is
                 in /etc/kestrune. Needs --console (that boot's serial
                 console), --root-label, --defaults, --overrides.
    upgraded     the package (--package-version, --unit-file) installed with
                 apt over an older release (--previous, the snapshot before)
                 on the running machine: apt succeeded; the unit neither
                 started, stopped nor restarted, no record of systemd's
                 about it, the command silent, video.conf untouched; the
                 package's unit file loaded (systemd reloaded) and clean to
                 systemd-analyze verify; enabled or disabled as before.
    reinstalled  the same, with the same version installed before.
    removed      the package removed with apt on the running machine: the
                 unit left alone as in upgraded, its file gone and systemd
                 reloaded; video.conf kept, and nothing else in
                 /etc/kestrune.
    purged       the same for a purge, and nothing wants the unit any more.
    installed    the package installed with apt on the running machine, its
                 unit stopped before (--previous): enabled, not started, its
                 file loaded and clean to systemd-analyze verify.
    not-run      a boot with the unit disabled: the command did not run,
                 multi-user.target is active, video.conf untouched since
                 --previous.

From Python, import this file and call run_check(NAME, DIR, Options(...));
its Result holds the figures.
"""

import argparse
import collections
import dataclasses
import json
import os
import re
import sys

from gi.repository import GLib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import kvs_check  # noqa: E402
import kvs_facts  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interface  # noqa: E402
import pricing  # noqa: E402

UNIT = kvs_facts.UNIT
IDENTIFIER = kvs_facts.IDENTIFIER
FACILITY_LOCAL4 = "20"
PRIORITY = {"warning": "4", "info": "6", "debug": "7"}
JOURNALD_BURST = 10000  # RateLimitBurst= of journald.conf, by default

# The sandbox probe's checks, in the order they are printed (the probe's
# own, then those the harness reads from outside the probe's process), and
# what a plain service shows: "open" where only a sandbox denies it, "held"
# for what must work in the unit and out of it. denied_by:
# the machines that deny it to every service, sandbox or not, so that a
# plain service there cannot show it open.
ProbeCheck = collections.namedtuple("ProbeCheck", "name plain denied_by", defaults=("open", {}))
CONTAINER_NO_KMSG = "the container has no /dev/kmsg"
PROBE_CHECKS = [
    ProbeCheck("usr-read-only"),
    ProbeCheck("etc-read-only"),
    ProbeCheck("var-read-only"),
    ProbeCheck("etc-kestrune-writable", "held"),
    ProbeCheck("home-hidden"),
    ProbeCheck("tmp-private"),
    ProbeCheck("inet-socket"),
    ProbeCheck("filter-setpriority"),
    ProbeCheck("filter-sched-setaffinity"),
    ProbeCheck("personality-locked"),
    ProbeCheck("namespaces-restricted"),
    ProbeCheck("realtime-refused"),
    ProbeCheck("wx-memory-refused"),
    ProbeCheck("clock-refused",
               denied_by={"amd64": "the container manager gives no process CAP_SYS_TIME"}),
    ProbeCheck("kernel-log-unreadable",
               denied_by={"amd64": "the container manager gives no process CAP_SYSLOG"}),
    ProbeCheck("suid-refused"),
    ProbeCheck("ipc-refused"),
    ProbeCheck("hostname-protected"),
    ProbeCheck("dev-private"),
    ProbeCheck("dev-log", "held"),
    ProbeCheck("kmsg-not-writable", denied_by={"amd64": CONTAINER_NO_KMSG}),
    ProbeCheck("disks-not-writable"),
    ProbeCheck("proc-subset"),
    ProbeCheck("proc-others-hidden"),
    ProbeCheck("proc-sys-read-only",
               denied_by={"amd64": "the container's /proc/sys is mounted read-only"}),
    ProbeCheck("cgroups-read-only"),
    # Read from outside.
    ProbeCheck("private-net"),
    ProbeCheck("private-ipc"),
    ProbeCheck("private-uts"),
    ProbeCheck("no-capabilities"),
    ProbeCheck("no-new-privileges"),
    ProbeCheck("seccomp-filter",
               denied_by={"amd64": "the container manager puts a seccomp filter of its own on every process"}),
]
PROBE_STATES = {"held", "open", "n/a"}
# Checks a unit claims only with some of its settings (its systemctl show):
# name -> (those settings, whether the unit has them). Every other check is
# claimed by every unit; one a unit does not claim is reported, whatever it
# shows. A root:root unit with a /proc of its own sees every process
# whatever ProtectProc= says (the kernel lets group 0 see them all), so only
# a unit without /proc claims to hide them. The IPC and UTS namespaces are
# a unit's own only with the settings that make them; one without its own
# IPC namespace claims to refuse the IPC calls instead.
CLAIMED_ONLY_WITH = {
    "proc-others-hidden": ("RootDirectory= with MountAPIVFS=no: no /proc",
                           lambda unit: bool(unit.get("RootDirectory")) and unit.get("MountAPIVFS") == "no"),
    "private-ipc": ("PrivateIPC=yes", lambda unit: unit.get("PrivateIPC") == "yes"),
    # Without an IPC namespace of its own a unit must refuse the calls.
    "ipc-refused": ("PrivateIPC=no: its filter refuses the System V IPC calls",
                    lambda unit: unit.get("PrivateIPC") != "yes"),
    "private-uts": ("ProtectHostname=yes", lambda unit: unit.get("ProtectHostname") == "yes"),
}


# What the failures scenario appends to a video.conf in step, as someone
# editing it by hand might: a note without "#", which no key file holds,
# then a group of its own. GLib stops at the note, so all from it on is what
# a rewrite loses and the kept file saves.
HAND_EDIT = "note: night profile\n[Vendor]\nProfile=night\n"


# --------------------------------------------------------------------------
# Expected settings and the master.


read, read_bytes = kvs_check.read, kvs_check.read_bytes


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
    text = read(defaults) + "\n" + read(overrides)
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
# What the harness recorded.


def key_values(path):
    values = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def stat_of(path):
    text = read(path).strip()
    return None if text == "missing" else key_values(path)


def journal(path):
    records = []
    if not os.path.exists(path):
        return records
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                records.append(json.loads(line))
    return records


def message(record):
    text = record.get("MESSAGE", "")
    if isinstance(text, list):  # journald hands out non-UTF-8 text as bytes
        text = bytes(text).decode("utf-8", "replace")
    return text


def timespan_seconds(text):
    """A systemd time span ("30s", "1min 30s", "500ms", "90") in seconds;
    None for infinity."""
    text = text.strip()
    if text in ("infinity", ""):
        return None
    units = {"us": 1e-6, "ms": 1e-3, "s": 1, "sec": 1, "m": 60, "min": 60, "h": 3600, "d": 86400}
    total = 0.0
    for number, unit in re.findall(r"([\d.]+)\s*([a-z]*)", text):
        total += float(number) * units[unit or "s"]
    return total


def shipped_timeout(unit_file):
    return kvs_check.UnitFile.read(unit_file).value("TimeoutStartSec")


class Result(kvs_check.Checks):
    """One check of one snapshot: its failures, notes and figures, and how
    many records it judged."""

    def __init__(self, name, label):
        super().__init__()
        self.name, self.label = name, label
        self.records_checked = 0


def unit_state(r, d, active="active", sub="exited", result="success"):
    unit = key_values(os.path.join(d, "unit"))
    r.equal(unit.get("ActiveState"), active, "unit ActiveState")
    r.equal(unit.get("SubState"), sub, "unit SubState")
    r.equal(unit.get("Result"), result, "unit Result")
    return unit


def run_records(r, d, unit, unit_name=UNIT):
    """The records of the unit's last run: selected by identifier and PID,
    each checked for the fields every record must carry."""
    pid = unit.get("ExecMainPID", "0")
    r.expect(pid not in ("", "0"), "the unit has no main PID")
    records = [
        rec
        for rec in journal(os.path.join(d, f"journal-{IDENTIFIER}.json"))
        if rec.get("_PID") == pid or rec.get("SYSLOG_PID") == pid
    ]
    out = []
    for rec in records:
        text = message(rec)
        r.equal(rec.get("SYSLOG_IDENTIFIER"), IDENTIFIER, f"SYSLOG_IDENTIFIER of {text!r}")
        r.equal(rec.get("SYSLOG_FACILITY"), FACILITY_LOCAL4, f"SYSLOG_FACILITY of {text!r}")
        r.equal(rec.get("SYSLOG_PID"), rec.get("_PID"), f"SYSLOG_PID against _PID of {text!r}")
        # journald may not attribute the last datagrams of a process that
        # has already exited; where it does, it must be this unit.
        if "_SYSTEMD_UNIT" in rec:
            r.equal(rec["_SYSTEMD_UNIT"], unit_name, f"_SYSTEMD_UNIT of {text!r}")
        out.append((rec.get("PRIORITY"), text))
    prefix = "" if unit_name == UNIT else unit_name.split(".")[0] + "_"
    r.figures[prefix + "records"] = len(out)
    r.figures[prefix + "records_with_unit"] = sum(1 for rec in records if "_SYSTEMD_UNIT" in rec)
    if records:
        timing(r, unit, records, prefix)
    return out


def timing(r, unit, records, prefix=""):
    """Where the time of a run goes, in ms, on the machine's monotonic clock:
    from systemd's fork to the exit; from the fork to the first record
    journald received (the sandbox being set up, exec, loading, the master
    read); from that record to the exit (the command's work). And the unit
    from leaving inactive to being active, which is what systemd-analyze
    blame shows once a boot is finished."""
    begin = int(unit.get("InactiveExitTimestampMonotonic", "0"))
    active = int(unit.get("ActiveEnterTimestampMonotonic", "0"))
    if begin and active >= begin:
        r.figures[prefix + "inactive_to_active_ms"] = round((active - begin) / 1000, 1)
    fork = int(unit.get("ExecMainStartTimestampMonotonic", "0"))
    end = int(unit.get("ExecMainExitTimestampMonotonic", "0"))
    first = int(records[0].get("__MONOTONIC_TIMESTAMP", "0"))
    if fork and end and first:
        r.figures[prefix + "fork_to_exit_ms"] = round((end - fork) / 1000, 1)
        r.figures[prefix + "fork_to_first_record_ms"] = round((first - fork) / 1000, 1)
        r.figures[prefix + "first_record_to_exit_ms"] = round((end - first) / 1000, 1)


def expect_records(r, got, want):
    want = [(PRIORITY[level], text) for level, text in want]
    r.records_checked += len(got)
    if got == want:
        return True
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            r.failures.append(f"record {i}: got {g!r}, want {w!r}")
            break
    if len(got) != len(want):
        r.failures.append(f"{len(got)} records, want {len(want)}")
    return False


def fresh_records(rows):
    return kvs_facts.fresh_records((key, value) for _, key, _, _, value in rows)


def expect_target(r, d, rows):
    st = stat_of(os.path.join(d, "video.conf.stat"))
    if not r.expect(st is not None, "video.conf is missing"):
        return
    r.equal(st.get("mode"), "644", "video.conf mode")
    r.equal((st.get("uid"), st.get("gid")), ("0", "0"), "video.conf owner")
    with open(os.path.join(d, "video.conf"), "rb") as f:
        got = f.read()
    want = target_bytes(rows)
    if got != want:
        r.failures.append(f"video.conf bytes differ: {len(got)} bytes, want {len(want)}")
        for i, (g, w) in enumerate(zip(got.split(b"\n"), want.split(b"\n"))):
            if g != w:
                r.failures.append(f"  line {i + 1}: got {g!r}, want {w!r}")
                break


def expect_same_stat(r, before_path, after_path):
    """video.conf's stat in after_path as in before_path: not replaced,
    not rewritten. False when either says it is missing."""
    before, after = stat_of(before_path), stat_of(after_path)
    if not r.expect(before is not None and after is not None, "video.conf missing"):
        return False
    for field in ("inode", "mtime", "size", "mode"):
        r.equal(after.get(field), before.get(field), f"video.conf {field}")
    return True


def entries(d):
    """The names in /etc/kestrune of snapshot d, sorted."""
    return sorted(read(os.path.join(d, "etc-kestrune.list")).split())


def expect_untouched(r, d, previous):
    """video.conf of snapshot d as the previous snapshot left it, and
    nothing made or removed beside it: a run that leaves the file alone
    keeps nothing at video.conf.old either."""
    r.equal(entries(d), entries(previous), "entries of /etc/kestrune")
    if not expect_same_stat(r, os.path.join(previous, "video.conf.stat"), os.path.join(d, "video.conf.stat")):
        return
    with open(os.path.join(previous, "video.conf"), "rb") as f1, open(
        os.path.join(d, "video.conf"), "rb"
    ) as f2:
        r.expect(f1.read() == f2.read(), "video.conf bytes changed")


def expect_only_target(r, d, kept=False):
    """/etc/kestrune holds video.conf and nothing else, but the kept file
    where the run kept one: a video.conf.old anywhere else is a keep that
    should not have happened."""
    want = ["video.conf", os.path.basename(kvs_facts.KEPT_TARGET)] if kept else ["video.conf"]
    r.equal(entries(d), sorted(want), "entries of /etc/kestrune")


# --------------------------------------------------------------------------
# The checks.


def check_fresh(r, d, a, table):
    unit = unit_state(r, d)
    rows = expected_values(a.defaults, a.overrides, table)
    expect_records(r, run_records(r, d, unit), fresh_records(rows))
    expect_target(r, d, rows)
    expect_only_target(r, d)
    shipped = shipped_timeout(os.path.join(d, "unit-file"))
    if r.expect(shipped is not None, "the installed unit sets no TimeoutStartSec="):
        want = timespan_seconds(shipped)
        r.expect(want is not None, f"TimeoutStartSec={shipped} is not finite")
        r.equal(timespan_seconds(unit.get("TimeoutStartUSec", "")), want, "TimeoutStartUSec in force")
        r.figures["timeout_start_sec"] = want


def check_in_sync(r, d, a, table):
    unit = unit_state(r, d)
    expect_records(r, run_records(r, d, unit), [kvs_facts.IN_SYNC])
    expect_untouched(r, d, a.previous)
    if a.unit_file:
        r.equal(unit.get("UnitFileState"), "enabled", "unit UnitFileState")
        expect_version(r, d, a)
        r.expect(read_bytes(os.path.join(d, "unit-file")) == read_bytes(a.unit_file),
                 "the unit file that ran is not the package's")


def check_updated(r, d, a, table):
    unit = unit_state(r, d)
    old = expected_values(a.previous_defaults or a.defaults, a.previous_overrides, table)
    new = expected_values(a.defaults, a.overrides, table)
    r.expect(len(old) == len(new), "the channel count changed; not an update")
    changes = [(n[1], o[4], n[4]) for o, n in zip(old, new) if o[4] != n[4]]
    r.expect(len(changes) > 0, "the layers given do not change any setting")
    expect_records(r, run_records(r, d, unit), kvs_facts.update_records(changes))
    expect_target(r, d, new)
    expect_only_target(r, d)
    before = stat_of(os.path.join(a.previous, "video.conf.stat")) or {}
    after = stat_of(os.path.join(d, "video.conf.stat")) or {}
    r.expect(after.get("inode") != before.get("inode"), "video.conf was not replaced")


def check_timing(r, d, a, table):
    """The same in-sync run under the unit and as a plain transient service
    (collect LABEL kvs-unsandboxed.service): the difference, from fork to
    the first record, is what setting up the sandbox costs. Where the label
    has a file "direct" (the command started from a shell, one "start end"
    line of nanoseconds a run), their median is what the command costs
    without systemd."""
    unsandboxed = f"{interface.UNSANDBOXED}.service"
    for unit_file, name in (("unit", UNIT), (f"unit-{unsandboxed}", unsandboxed)):
        unit = key_values(os.path.join(d, unit_file))
        r.equal((unit.get("ActiveState"), unit.get("Result")), ("active", "success"), f"{name} state")
        expect_records(r, run_records(r, d, unit, name), [kvs_facts.IN_SYNC])
    confined = r.figures.get("fork_to_first_record_ms")
    plain = r.figures.get(f"{interface.UNSANDBOXED}_fork_to_first_record_ms")
    if confined is not None and plain is not None:
        r.figures["sandbox_setup_ms"] = round(confined - plain, 1)
    if os.path.exists(os.path.join(d, "direct")):
        with open(os.path.join(d, "direct")) as f:
            spans = sorted((int(end) - int(start)) / 1e6 for start, end in (line.split() for line in f if line.strip()))
        if r.expect(spans, "no run of the command from a shell recorded"):
            r.figures["command_from_shell_ms"] = round(median(spans), 1)


def check_missing_layer(r, d, a, table):
    unit = unit_state(r, d)
    got = run_records(r, d, unit)
    r.records_checked += len(got)
    level, prefix = kvs_facts.failed_to_read(a.layer)
    ok = len(got) == 1 and got[0][0] == PRIORITY[level] and got[0][1].startswith(prefix)
    r.expect(ok and "No such file or directory" in got[0][1], f"records {got!r}, want one warning {prefix}...")
    expect_untouched(r, d, a.previous)


def check_kept(r, d, a, table):
    """A video.conf in step, edited by hand so that it no longer loads: the
    run names the failure, keeps the edited file as it was (the same inode:
    its bytes, owner and mode) and writes the file afresh."""
    unit = unit_state(r, d)
    rows = expected_values(a.defaults, a.overrides, table)
    before = read_bytes(os.path.join(a.previous, "video.conf"))
    if before != target_bytes(rows):
        raise ValueError(f"{a.previous}: video.conf is not in step with the layers, so the edit is not the only fault")
    edited = before + HAND_EDIT.encode("utf-8")
    reason = load_failure(edited)
    if reason is None:
        raise ValueError("the hand-edited file loads with GLib")
    # All before the note is the file in step: no per-key record.
    expect_records(r, run_records(r, d, unit), kvs_facts.kept_records(reason))
    expect_target(r, d, rows)
    expect_only_target(r, d, kept=True)
    kept = stat_of(os.path.join(d, "video.conf.old.stat"))
    if not r.expect(kept is not None, "video.conf.old is missing"):
        return
    was = stat_of(os.path.join(a.previous, "video.conf.stat")) or {}
    r.equal(kept.get("type"), "regular file", "video.conf.old type")
    r.equal(kept.get("inode"), was.get("inode"), "video.conf.old inode (the edited file's)")
    r.equal(kept.get("mode"), "644", "video.conf.old mode")
    r.equal((kept.get("uid"), kept.get("gid")), ("0", "0"), "video.conf.old owner")
    got = read_bytes(os.path.join(d, "video.conf.old"))
    if got != edited:
        r.failures.append(f"video.conf.old is not the edited file: {len(got)} bytes, want {len(edited)}")
    now = stat_of(os.path.join(d, "video.conf.stat")) or {}
    r.expect(now.get("inode") not in (None, kept.get("inode")), "video.conf was not replaced by a new file")
    r.notes.append(f"{kvs_facts.failed_to_load(reason)[1]}; kept {len(got)} bytes")


def check_monitor(r, d, a, table):
    """What the integrator's monitoring command made of this boot: every
    warning of the command's, one line each as journalctl prints it
    ("... kestrune-video-sync[PID]: MESSAGE"), and its exit status."""
    if a.monitor_status is None:
        raise ValueError("the monitor check needs --monitor-status")
    status = key_values(os.path.join(d, "monitor-status")).get("status")
    r.equal(status, str(a.monitor_status), "the monitoring command's exit status")
    warned = [rec for rec in journal(os.path.join(d, f"journal-{IDENTIFIER}.json"))
              if int(rec.get("PRIORITY", "7")) <= int(PRIORITY["warning"])]
    printed = read(os.path.join(d, "monitor")).splitlines()
    r.records_checked += len(warned)
    want = [f"{IDENTIFIER}[{rec.get('SYSLOG_PID')}]: {message(rec)}" for rec in warned]
    r.equal(len(printed), len(want), "lines the monitoring command printed")
    for i, (line, tail) in enumerate(zip(printed, want)):
        if not line.endswith(" " + tail):
            r.failures.append(f"line {i + 1} printed: {line!r}, want one that ends {tail!r}")
            break
    # Its status says whether there was anything to see.
    r.equal(a.monitor_status == 1, bool(want), "the boot has warnings from the command")
    errors = read(os.path.join(d, "monitor.err")).strip()
    if errors:
        r.notes.append(f"on its standard error: {errors}")
    r.figures["warnings"] = len(want)


def check_target_dir_removed(r, d, a, table):
    unit = unit_state(r, d)
    rows = expected_values(a.defaults, a.overrides, table)
    got = run_records(r, d, unit)
    dir_stat = stat_of(os.path.join(d, "etc-kestrune.stat"))
    if dir_stat is not None:
        r.notes.append("outcome: /etc/kestrune made again and video.conf written")
        expect_records(r, got, fresh_records(rows))
        expect_target(r, d, rows)
        expect_only_target(r, d)
        return
    r.notes.append("outcome: /etc/kestrune stays missing; the failed save and open are logged")
    # The fresh run's records up to the write; then the save fails, and so
    # does the open of the file for its flush.
    want = fresh_records(rows)[: len(rows) + 1]
    r.records_checked += len(got)
    r.equal(got[: len(want)], [(PRIORITY[lv], t) for lv, t in want], "records before the save")
    tail = got[len(want) :]
    shapes = [
        (PRIORITY[level], re.compile(re.escape(text) + reason))
        for (level, text), reason in ((kvs_facts.FAILED_TO_SAVE, ".+"),
                                      (kvs_facts.FAILED_TO_OPEN, "No such file or directory"))
    ]
    r.expect(
        len(tail) == 2 and all(p == s[0] and s[1].fullmatch(t) for (p, t), s in zip(tail, shapes)),
        f"records after Writing: {tail!r}",
    )
    r.notes.append("; ".join(t for _, t in tail))


def check_timeout(r, d, a, table):
    unit = unit_state(r, d, active="failed", sub="failed", result="timeout")
    r.equal(timespan_seconds(unit.get("TimeoutStartUSec", "")), a.timeout, "TimeoutStartUSec")
    target = key_values(os.path.join(d, "multi-user"))
    r.equal(target.get("ActiveState"), "active", "multi-user.target ActiveState")
    texts = [message(rec) for rec in journal(os.path.join(d, "journal-unit.json"))]
    r.expect(any("timed out" in t for t in texts), f"no timeout message from systemd: {texts!r}")
    # The count changes first; then every other setting is unreadable, the
    # other common ones and those of each channel in turn, for ever. journald
    # may drop the tail of that flood, never its middle.
    got = run_records(r, d, unit)
    r.records_checked += len(got)
    r.figures["records_before_timeout"] = len(got)
    if not r.expect(len(got) > 0, "no records from the endless run"):
        return
    level, text = kvs_facts.updated("NumChannels", "OLD", 2147483647)
    first = re.fullmatch(re.escape(text).replace("OLD", r"\d+"), got[0][1])
    r.expect(first and got[0][0] == PRIORITY[level], f"first record {got[0]!r}")
    common, channel = table
    keys = [row.master for row in common[1:]]
    for i, (priority, text) in enumerate(got[1:]):
        key = keys[i] if i < len(keys) else channel[(i - len(keys)) % len(channel)].master
        level, prefix = kvs_facts.failed_to_sync(key)
        if not (priority == PRIORITY[level] and text.startswith(prefix)):
            r.failures.append(f"record {i + 1}: got {(priority, text)!r}, want {prefix}...")
            break
    expect_untouched(r, d, a.previous)


def check_count(r, d, a, table):
    unit = unit_state(r, d)
    rows = expected_values(a.defaults, a.overrides, table)
    want = fresh_records(rows)
    got = run_records(r, d, unit)
    r.records_checked += len(got)
    # Whatever arrived must be the run's records in order, with gaps only.
    wanted = [(PRIORITY[lv], t) for lv, t in want]
    it = iter(wanted)
    r.expect(all(g in it for g in got), "records that a fresh run does not send, or out of order")
    r.figures["records_expected"] = len(want)
    r.figures["records_received"] = len(got)
    journald = [message(rec) for rec in journal(os.path.join(d, "journal-systemd-journald.json"))]
    suppressed = [text for text in journald if text.startswith("Suppressed")]
    r.figures["suppressed_notices"] = len(suppressed)
    r.notes.extend(suppressed)
    # The factor of the burst comes from the journal's free space, which
    # journald states as it opens each journal ("System Journal (...) is
    # 8.0M, max 4.0G, 3.9G free.").
    for text in journald:
        if " is " in text and "free" in text:
            r.figures[f"journald_{text.split()[0].lower()}_journal"] = text
    # journald keeps a burst of records per service and priority, times a
    # factor of 1 or more from its free disk space: what fits in the burst
    # itself must arrive on any disk.
    burst = guaranteed_burst(os.path.join(d, "unit-file"))
    per_priority = max(sum(1 for p, _ in wanted if p == q) for q in set(p for p, _ in wanted))
    r.figures["burst_on_any_disk"] = "unlimited" if burst is None else burst
    if burst is None or per_priority <= burst:
        r.equal(len(got), len(want), "records received")
    expect_target(r, d, rows)


def guaranteed_burst(unit_file):
    """The records a service may log at one priority in one interval on any
    disk: the unit's LogRateLimitBurst=, or journald's default; None when
    the unit turns the limit off."""
    unit = kvs_check.UnitFile.read(unit_file) if os.path.exists(unit_file) else kvs_check.UnitFile("")
    burst = unit.value("LogRateLimitBurst")
    if burst == "0" or timespan_seconds(unit.value("LogRateLimitIntervalSec", default="30s")) == 0:
        return None
    return int(burst or JOURNALD_BURST)


def show_blocks(path):
    """systemctl show of several units, with "round=N" lines between the
    rounds: [(round, {key: value})]."""
    blocks, current, round_ = [], {}, None
    with open(path, encoding="utf-8") as f:
        for line in list(f) + ["\n"]:
            line = line.rstrip("\n")
            if line.startswith("round="):
                round_ = int(line[6:])
            elif not line:
                if current:
                    blocks.append((round_, current))
                current = {}
            else:
                key, _, value = line.partition("=")
                current[key] = value
    return blocks


median = kvs_check.median


def check_price(r, d, a, table):
    # Around the rounds, within one snapshot: the stat alone tells.
    expect_same_stat(r, os.path.join(d, "before.stat"), os.path.join(d, "after.stat"))
    spans, pids = {}, {}
    for round_, unit in show_blocks(os.path.join(d, "runs")):
        name = unit.get("Id", "")
        variant = pricing.variant_of(name)
        if not r.expect(variant is not None and round_ is not None, f"a run of no variant: {unit!r}"):
            continue
        ok = r.expect((unit.get("ExecMainStatus"), unit.get("Result")) == ("0", "success"),
                      f"round {round_} {variant}: status {unit.get('ExecMainStatus')}, Result {unit.get('Result')}")
        start = int(unit.get("ExecMainStartTimestampMonotonic") or 0)
        end = int(unit.get("ExecMainExitTimestampMonotonic") or 0)
        if ok and r.expect(0 < start <= end, f"round {round_} {variant}: no run timed ({start}, {end})"):
            spans.setdefault(variant, {})[round_] = (end - start) / 1000
            pids[unit.get("ExecMainPID")] = variant
    if not r.expect("reference" in spans, "the reference was not priced"):
        return
    rounds = sorted({n for per_round in spans.values() for n in per_round})
    for variant, per_round in spans.items():
        missing = [n for n in rounds if n not in per_round]
        r.expect(not missing, f"{variant}: no run in rounds {missing}")
    # Every run was in sync: one record, from its own PID.
    by_pid = {}
    for rec in journal(os.path.join(d, f"journal-{IDENTIFIER}.json")):
        pid = rec.get("SYSLOG_PID") or rec.get("_PID")
        if pid in pids:
            by_pid.setdefault(pid, []).append((rec.get("PRIORITY"), message(rec)))
    in_sync = [(PRIORITY[kvs_facts.IN_SYNC[0]], kvs_facts.IN_SYNC[1])]
    for pid, variant in pids.items():
        r.records_checked += len(by_pid.get(pid, []))
        r.equal(by_pid.get(pid, []), in_sync, f"records of {variant}'s run {pid}")
    boot = key_values(os.path.join(d, "boot"))
    start, end = int(boot.get("ExecMainStartTimestampMonotonic") or 0), int(boot.get("ExecMainExitTimestampMonotonic") or 0)
    if 0 < start <= end:
        r.figures["boot_run_ms"] = round((end - start) / 1000, 1)
    r.figures["rounds"] = len(rounds)
    r.figures["variants"] = len(spans)
    if os.path.exists(os.path.join(d, "seconds")):
        r.figures["rounds_seconds"] = read(os.path.join(d, "seconds")).strip()
    retried = os.path.join(d, "retried")
    r.figures["runs_started_again"] = len(read(retried).splitlines()) if os.path.exists(retried) else 0
    reference = spans["reference"]
    rows = []
    for variant, per_round in spans.items():
        ratios = [per_round[n] / reference[n] for n in per_round if reference.get(n, 0) > 0]
        if not ratios:
            continue
        rows.append((variant, median(per_round.values()), median(ratios)))
        r.figures[f"{variant}_ms"] = round(rows[-1][1], 1)
        r.figures[f"{variant}_ratio"] = round(rows[-1][2], 2)
    r.notes.append(f"{len(rounds)} rounds; variant, median fork to exit ms, median ratio to the reference:")
    r.notes += [f"{variant:42} {ms:8.1f} {ratio:5.2f}" for variant, ms, ratio in rows]


def probe_lines(lines):
    """{label: (PID, [(name, state, detail)])} of the last complete run per
    label, between "begin LABEL PID" and "end LABEL PID"."""
    runs, current = {}, None
    for line in lines:
        words = line.split(" ", 4)
        if words[0] == "begin" and len(words) == 3:
            current = (words[1], words[2], [])
        elif words[0] == "check" and current and len(words) >= 4 and words[1] == current[0]:
            current[2].append((words[2], words[3], words[4] if len(words) > 4 else ""))
        elif words[0] == "end" and current and words[1:] == [current[0], current[1]]:
            runs[current[0]] = (current[1], current[2])
            current = None
    return runs


def probe_runs(r, d):
    """{label: [(name, state, detail)]} of each probe run, the probe's own
    lines and those the harness read from outside the same process, and
    the PID of each."""
    inside = probe_lines(message(rec) for rec in journal(os.path.join(d, "journal-kvs-sandbox-probe.json")))
    outside = probe_lines(read(os.path.join(d, "probe-outside")).splitlines())
    runs, pids = {}, {}
    for label, (pid, checks) in inside.items():
        runs[label], pids[label] = list(checks), pid
        if r.expect(outside.get(label, ("",))[0] == pid, f"the {label} probe {pid} was not read from outside"):
            runs[label] += outside[label][1]
    return runs, pids


def check_probe(r, d, a, table):
    if not a.machine:
        raise ValueError("the probe check needs --machine")
    runs, pids = probe_runs(r, d)
    devlog = {message(rec) for rec in journal(os.path.join(d, "journal-kvs-probe-devlog.json"))}
    unit = key_values(os.path.join(d, "unit"))
    unclaimed = {name for name, (_, has) in CLAIMED_ONLY_WITH.items() if not has(unit)}
    known = {c.name for c in PROBE_CHECKS}
    states = {}
    for label in ("confined", "plain"):
        if not r.expect(label in runs, f"no complete {label} probe run"):
            continue
        r.records_checked += len(runs[label])
        r.expect(f"{label} {pids[label]}" in devlog, f"the {label} probe's /dev/log record is missing")
        names = [name for name, _, _ in runs[label]]
        for name, state, detail in runs[label]:
            r.notes.append(f"{label} {name}: {state} ({detail})")
            r.expect(state in PROBE_STATES, f"{label} {name}: no such state {state!r}")
        r.expect(not set(names) - known, f"{label}: unknown checks {sorted(set(names) - known)}")
        r.expect(len(names) == len(set(names)), f"{label}: checks reported twice")
        missing = [c.name for c in PROBE_CHECKS if c.name not in names]
        r.expect(not missing, f"{label}: missing checks {missing}")
        states[label] = {name: (state, detail) for name, state, detail in runs[label]}
    if "confined" in states:
        for name, (state, detail) in states["confined"].items():
            if name in unclaimed:
                r.notes.append(f"confined {name}: {state}, not claimed by this unit (it has not"
                               f" {CLAIMED_ONLY_WITH[name][0]})")
            elif state == "n/a":
                r.failures.append(f"confined {name} ({detail}): n/a, but the unit claims it")
            else:
                r.equal(state, "held", f"confined {name} ({detail})")
        r.figures["probe_checks"] = len(states["confined"])
        r.figures["probe_confined_held"] = sum(s == "held" for s, _ in states["confined"].values())
    if "plain" in states:
        for c in PROBE_CHECKS:
            state, detail = states["plain"].get(c.name, (None, ""))
            if state is None:
                continue
            if c.plain == "held":
                r.equal(state, "held", f"plain {c.name}, which must work in any service ({detail})")
            elif a.machine in c.denied_by:
                r.notes.append(f"plain {c.name}: not required open on {a.machine}: {c.denied_by[a.machine]}")
            else:
                r.expect(state != "held", f"plain {c.name} held without the sandbox: the check cannot tell"
                                          f" ({detail})")
        r.figures["probe_plain_open"] = sum(s != "held" for s, _ in states["plain"].values())


def check_after_cut(r, d, a, table):
    """The boot after a power cut right after a fresh write's last flush:
    the initrd's fsck of the root (the cut left its journal to replay), then
    a run that finds the file as written."""
    console = read(a.console)
    # e2fsck names the file system by its label, or by its device.
    fsck = re.search(r"fsck\.ext4 -a\S* .*?(/dev/\w+)", console)
    if r.expect(fsck, "the boot ran no fsck of the root file system"):
        names = "|".join(re.escape(name) for name in (a.root_label, fsck.group(1)) if name)
        r.expect(re.search(rf"(?m)^(?:{names}): clean,", console), "fsck did not leave the root file system clean")
        replayed = bool(re.search(rf"(?m)^(?:{names}): recovering journal", console))
        r.figures["journal_replayed"] = "yes" if replayed else "no"
    unit = unit_state(r, d)
    expect_records(r, run_records(r, d, unit), [kvs_facts.IN_SYNC])
    expect_target(r, d, expected_values(a.defaults, a.overrides, table))
    expect_only_target(r, d)


# --------------------------------------------------------------------------
# The package's own steps on a running machine: an upgrade, a purge, an
# install.


def package_state(d):
    """dpkg's "status" and "version" of the package in snapshot d; {} where
    dpkg knows no such package."""
    path = os.path.join(d, "package")
    return key_values(path) if os.path.exists(path) else {}


def wanted_by_multi_user(d):
    return UNIT in key_values(os.path.join(d, "multi-user")).get("Wants", "").split()


def expect_apt(r, d):
    if not r.equal(key_values(os.path.join(d, "apt-status")).get("status"), "0", "apt-get's exit status"):
        r.failures.append("apt-get said: " + read(os.path.join(d, "apt.log"))[-1500:])


def expect_version(r, d, a):
    state = package_state(d)
    r.equal(state.get("status"), "install ok installed", "dpkg's status of the package")
    r.equal(state.get("version"), a.package_version, "the installed version")


def expect_left_alone(r, d, previous):
    """Between the snapshots previous and d only the package changed:
    systemd neither started, stopped nor restarted the unit (the same
    invocation and state, no record of PID 1's about it), the command did
    not run, and video.conf is untouched. A start of a unit still active
    from its boot's run changes nothing, so a start shows only where the
    unit was inactive before; a stop or a restart shows either way."""
    before, after = key_values(os.path.join(previous, "unit")), key_values(os.path.join(d, "unit"))
    if before.get("ActiveState") == "inactive":
        # An inactive unit systemd has let go of and loads afresh has
        # neither invocation nor start.
        r.equal(after.get("ActiveState"), "inactive", "unit ActiveState across the package's step")
        r.expect(after.get("ExecMainStartTimestampMonotonic") in ("0", before.get("ExecMainStartTimestampMonotonic")),
                 "the unit started during the package's step")
    else:
        for field in ("InvocationID", "ActiveState", "SubState", "ExecMainStartTimestampMonotonic", "ExecMainPID"):
            r.equal(after.get(field), before.get(field), f"unit {field} across the package's step")
    for name, what in (("journal-unit.json", "systemd's records about the unit"),
                       (f"journal-{IDENTIFIER}.json", "the command's records")):
        seen = {rec.get("__CURSOR") for rec in journal(os.path.join(previous, name))}
        new = [message(rec) for rec in journal(os.path.join(d, name)) if rec.get("__CURSOR") not in seen]
        r.equal(new, [], f"{what} during the package's step")
    expect_untouched(r, d, previous)


def expect_package_unit(r, d, a):
    """The package's unit file is installed, systemd has loaded it (no
    reload pending: the package reloaded systemd) and systemd-analyze
    verify finds nothing in it."""
    unit = key_values(os.path.join(d, "unit"))
    r.equal(unit.get("LoadState"), "loaded", "unit LoadState")
    r.equal(unit.get("NeedDaemonReload"), "no", "unit NeedDaemonReload (systemd not reloaded)")
    installed = os.path.join(d, "unit-file")
    if r.expect(os.path.exists(installed), "no unit file in effect"):
        r.expect(read_bytes(installed) == read_bytes(a.unit_file), "the unit file in effect is not the package's")
    verify = os.path.join(d, "verify")
    if r.expect(os.path.exists(verify), "no systemd-analyze verify of the installed unit"):
        *findings, status = read(verify).rstrip("\n").split("\n")
        r.equal(status, "status=0", "systemd-analyze verify's exit status")
        r.equal([line for line in findings if line.strip()], [], "what systemd-analyze verify found")
    return unit


def check_upgraded(r, d, a, table, over_itself=False):
    before = package_state(a.previous)
    if over_itself:
        r.equal(before.get("version"), a.package_version, "the version installed before")
    else:
        r.expect(before.get("version") not in (None, a.package_version),
                 f"before the upgrade the machine had {before.get('version')!r}, not an older release")
    expect_apt(r, d)
    expect_version(r, d, a)
    expect_left_alone(r, d, a.previous)
    unit = expect_package_unit(r, d, a)
    state = key_values(os.path.join(a.previous, "unit")).get("UnitFileState")
    r.equal(unit.get("UnitFileState"), state, "UnitFileState across the upgrade")
    r.equal(wanted_by_multi_user(d), state == "enabled", "multi-user.target wants the unit")
    changed = read_bytes(os.path.join(a.previous, "unit-file")) != read_bytes(os.path.join(d, "unit-file"))
    r.notes.append(f"{before.get('version')} to {a.package_version}, the unit {state} before and after, its file"
                   f" {'changed' if changed else 'the same'}")


def check_reinstalled(r, d, a, table):
    check_upgraded(r, d, a, table, over_itself=True)


def expect_unit_gone(r, d, a, step):
    """After a removal or a purge: apt succeeded, the unit left alone, its
    file gone and systemd reloaded, the device's data and its directory
    kept."""
    expect_apt(r, d)
    expect_left_alone(r, d, a.previous)
    unit = key_values(os.path.join(d, "unit"))
    r.equal(unit.get("LoadState"), "not-found", f"unit LoadState after the {step}")
    r.equal(unit.get("NeedDaemonReload"), "no", "unit NeedDaemonReload (systemd not reloaded)")
    r.expect(not os.path.exists(os.path.join(d, "unit-file")), "a unit file is left")
    expect_only_target(r, d)


def check_removed(r, d, a, table):
    expect_unit_gone(r, d, a, "removal")
    r.equal(package_state(d).get("status"), "deinstall ok config-files", "dpkg's status of the package")


def check_purged(r, d, a, table):
    expect_unit_gone(r, d, a, "purge")
    status = package_state(d).get("status")
    r.expect(status is None or status.endswith(" not-installed"), f"dpkg's status of the package after the purge:"
                                                                   f" {status!r}")
    r.expect(not wanted_by_multi_user(d), "multi-user.target still wants the unit")


def check_installed(r, d, a, table):
    expect_apt(r, d)
    expect_version(r, d, a)
    expect_left_alone(r, d, a.previous)
    unit = expect_package_unit(r, d, a)
    r.equal(unit.get("ActiveState"), "inactive", "unit ActiveState after the install")
    r.equal(unit.get("UnitFileState"), "enabled", "unit UnitFileState after the install")
    r.expect(wanted_by_multi_user(d), "multi-user.target does not want the unit")


def check_not_run(r, d, a, table):
    unit = key_values(os.path.join(d, "unit"))
    r.equal(unit.get("UnitFileState"), "disabled", "unit UnitFileState")
    r.equal(unit.get("ActiveState"), "inactive", "unit ActiveState")
    r.equal(unit.get("ExecMainStartTimestampMonotonic"), "0", "the unit's start at this boot")
    r.equal([message(rec) for rec in journal(os.path.join(d, f"journal-{IDENTIFIER}.json"))], [],
            "the command's records at this boot")
    r.expect(not wanted_by_multi_user(d), "multi-user.target wants the unit")
    r.equal(key_values(os.path.join(d, "multi-user")).get("ActiveState"), "active", "multi-user.target ActiveState")
    expect_untouched(r, d, a.previous)


CHECKS = {
    "fresh": check_fresh,
    "in-sync": check_in_sync,
    "updated": check_updated,
    "missing-layer": check_missing_layer,
    "target-dir-removed": check_target_dir_removed,
    "kept": check_kept,
    "monitor": check_monitor,
    "timeout": check_timeout,
    "timing": check_timing,
    "count": check_count,
    "price": check_price,
    "probe": check_probe,
    "after-cut": check_after_cut,
    "upgraded": check_upgraded,
    "reinstalled": check_reinstalled,
    "removed": check_removed,
    "purged": check_purged,
    "installed": check_installed,
    "not-run": check_not_run,
}


@dataclasses.dataclass
class Options:
    """What a check is judged against, besides the snapshot itself."""

    defaults: str = None  # the shipped defaults layer the guest had
    overrides: str = None  # the overrides layer the guest had
    previous: str = None  # the snapshot before, its own layers:
    previous_defaults: str = None
    previous_overrides: str = None
    layer: str = kvs_facts.OVERRIDES_LAYER  # the layer a missing-layer run lacked
    timeout: float = None  # the start timeout in force, in seconds
    console: str = None  # the serial console of the boot judged
    root_label: str = None  # the label of the machine's root file system
    machine: str = None  # the machine the results come from (amd64, armhf)
    package_version: str = None  # the version of the package under test
    unit_file: str = None  # the unit file the package under test ships
    monitor_status: int = None  # the monitoring command's exit status wanted
    table: str = kvs_facts.SETTINGS_TSV  # the settings table the boot was made with


def run_check(name, directory, options=None, out=sys.stdout):
    """Runs the check NAME on one snapshot; returns its Result (failures
    empty when it passed)."""
    options = options or Options()
    r = Result(name, os.path.basename(os.path.normpath(directory)))
    try:
        CHECKS[name](r, directory, options, kvs_facts.settings(options.table))
    except (OSError, ValueError, KeyError) as e:
        r.failures.append(f"cannot judge: {e}")
    for note in r.notes:
        print(f"  {r.label}: {note}", file=out)
    for failure in r.failures:
        print(f"  {r.label}: FAIL {failure}", file=out)
    print(f"{'PASS' if not r.failures else 'FAIL'} {r.name} {r.label}", file=out)
    return r


def main(argv):
    """The command line for a person: each field of Options as an option."""
    p = argparse.ArgumentParser(description="Judge one boot suite result directory.")
    p.add_argument("check", choices=sorted(CHECKS))
    p.add_argument("dir")
    for field in dataclasses.fields(Options):
        p.add_argument("--" + field.name.replace("_", "-"), type=field.type if field.type in (float, int) else str,
                       default=field.default)
    a = vars(p.parse_args(argv))
    name, directory = a.pop("check"), a.pop("dir")
    return 0 if not run_check(name, directory, Options(**a)).failures else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
