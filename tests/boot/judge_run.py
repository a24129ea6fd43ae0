"""The judges of a run of the command and what it left: its records in the
journal, video.conf and /etc/kestrune, the unit's state, against what the
master layers and the settings table say a run must do (fresh, in-sync,
updated, missing-layer, kept, monitor, overlap, target-dir-removed,
timeout, count, timing, after-cut, not-run). What a run must log and
write is the expected-run model's, expected_run."""

import os
import re

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
import kvs_check
import kvs_facts
import expected_run
import interface
from judge_common import (
    IDENTIFIER, FACILITY_LOCAL4, PRIORITY, UNIT, journal, key_values, median, message, package_state, read,
    read_bytes, stat_of, wanted_by_multi_user)


# --------------------------------------------------------------------------
# The run's records and its file.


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


def expect_target(r, d, rows):
    st = stat_of(os.path.join(d, "video.conf.stat"))
    if not r.expect(st is not None, "video.conf is missing"):
        return
    r.equal(st.get("mode"), "644", "video.conf mode")
    r.equal((st.get("uid"), st.get("gid")), ("0", "0"), "video.conf owner")
    with open(os.path.join(d, "video.conf"), "rb") as f:
        got = f.read()
    want = expected_run.target_bytes(rows)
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


def expect_version(r, d, a):
    state = package_state(d)
    r.equal(state.get("status"), "install ok installed", "dpkg's status of the package")
    r.equal(state.get("version"), a.package_version, "the installed version")


# --------------------------------------------------------------------------
# The checks.


def check_fresh(r, d, a, table):
    """A fresh run (no video.conf before): unit active (exited) and
    Result=success; exactly the records of a fresh run, in order, each with
    SYSLOG_IDENTIFIER=kestrune-video-sync, SYSLOG_FACILITY=20, the PRIORITY of
    its level and SYSLOG_PID equal to _PID; video.conf has the expected bytes,
    mode 0644, root:root; /etc/kestrune holds nothing else (no video.conf.old
    either); the unit's start timeout is the shipped one and finite. Needs
    --defaults, --overrides."""
    unit = unit_state(r, d)
    rows = expected_run.expected_values(a.defaults, a.overrides, table)
    expect_records(r, run_records(r, d, unit), expected_run.fresh_records(rows))
    expect_target(r, d, rows)
    expect_only_target(r, d)
    shipped = shipped_timeout(os.path.join(d, "unit-file"))
    if r.expect(shipped is not None, "the installed unit sets no TimeoutStartSec="):
        want = timespan_seconds(shipped)
        r.expect(want is not None, f"TimeoutStartSec={shipped} is not finite")
        r.equal(timespan_seconds(unit.get("TimeoutStartUSec", "")), want, "TimeoutStartUSec in force")
        r.figures["timeout_start_sec"] = want


def check_in_sync(r, d, a, table):
    """Exactly one record, "/etc/kestrune/video.conf is in sync"; video.conf
    untouched since --previous (inode, mtime, bytes) and the entries of
    /etc/kestrune the same (so no video.conf.old appeared). With
    --package-version and --unit-file: that version installed, its unit file
    the one that ran, the unit enabled."""
    unit = unit_state(r, d)
    expect_records(r, run_records(r, d, unit), expected_run.IN_SYNC_RECORDS)
    expect_untouched(r, d, a.previous)
    if a.unit_file:
        r.equal(unit.get("UnitFileState"), "enabled", "unit UnitFileState")
        expect_version(r, d, a)
        r.expect(read_bytes(os.path.join(d, "unit-file")) == read_bytes(a.unit_file),
                 "the unit file that ran is not the package's")


def check_updated(r, d, a, table):
    """The master changed since --previous: one "Updated" record per changed
    setting, "Writing", the file's flush; the new bytes in a new file, mode
    kept; nothing else in /etc/kestrune. Needs --defaults, --overrides (the
    new layers) and --previous-overrides (the layers of --previous;
    --previous-defaults too when the defaults changed)."""
    unit = unit_state(r, d)
    old = expected_run.expected_values(a.previous_defaults or a.defaults, a.previous_overrides, table)
    new = expected_run.expected_values(a.defaults, a.overrides, table)
    r.expect(len(old) == len(new), "the channel count changed; not an update")
    want = expected_run.update_records(old, new)
    r.expect(any(o[4] != n[4] for o, n in zip(old, new)), "the layers given do not change any setting")
    expect_records(r, run_records(r, d, unit), want)
    expect_target(r, d, new)
    expect_only_target(r, d)
    before = stat_of(os.path.join(a.previous, "video.conf.stat")) or {}
    after = stat_of(os.path.join(d, "video.conf.stat")) or {}
    r.expect(after.get("inode") != before.get("inode"), "video.conf was not replaced")


def check_missing_layer(r, d, a, table):
    """One warning "Failed to read LAYER: ...", nothing else; the unit
    succeeds; video.conf untouched since --previous. --layer names the
    missing one."""
    unit = unit_state(r, d)
    got = run_records(r, d, unit)
    r.records_checked += len(got)
    level, prefix = kvs_facts.failed_to_read(a.layer)
    ok = len(got) == 1 and got[0][0] == PRIORITY[level] and got[0][1].startswith(prefix)
    r.expect(ok and "No such file or directory" in got[0][1], f"records {got!r}, want one warning {prefix}...")
    expect_untouched(r, d, a.previous)


def hand_edit(a, table):
    """What the hand edit made of --previous's video.conf, which must be in
    step with the layers so that the edit is its only fault: the layers'
    rows, the edited bytes and GLib's reason for not loading them."""
    rows = expected_run.expected_values(a.defaults, a.overrides, table)
    before = read_bytes(os.path.join(a.previous, "video.conf"))
    if before != expected_run.target_bytes(rows):
        raise ValueError(f"{a.previous}: video.conf is not in step with the layers, so the edit is not the only fault")
    return (rows, *expected_run.hand_edited(before))


def check_kept(r, d, a, table):
    """video.conf of --previous, in step, edited by hand (HAND_EDIT_LINES
    of expected_run appended), then a run: the warning "Failed to load
    /etc/kestrune/video.conf: " with GLib's own reason for the edited bytes (which names the line), "Kept ...
    as ....old", "Writing", both flushes, nothing else; the unit succeeds;
    video.conf.old is the edited file, byte for byte, in the same inode,
    mode 0644, root:root; video.conf the fresh bytes again, in a new inode;
    /etc/kestrune holds these two. Needs --defaults, --overrides,
    --previous."""
    unit = unit_state(r, d)
    rows, edited, reason = hand_edit(a, table)
    # All before the note is the file in step: no per-key record.
    expect_records(r, run_records(r, d, unit), expected_run.kept_records(reason))
    expect_target(r, d, rows)
    expect_only_target(r, d, kept=True)
    stats = expect_kept_edit(r, d, a, edited)
    if stats is None:
        return
    kept, _, now, got = stats
    r.expect(now.get("inode") not in (None, kept.get("inode")), "video.conf was not replaced by a new file")
    r.notes.append(f"{kvs_facts.failed_to_load(reason)[1]}; kept {len(got)} bytes")


# What the status command prints first, by its exit status.
STATUS_NAME = kvs_facts.NAME.upper()
STATUS_LABELS = {0: "OK", 1: "WARNING", 2: "CRITICAL", 3: "UNKNOWN"}
# Besides root, the groups whose members read the system journal.
JOURNAL_GROUPS = ("systemd-journal", "adm")
UNIT_FIELDS = ("ActiveState", "Result", "LoadState")


def reads_journal(id_line):
    """Whether the user of id's line ("uid=0(root) gid=0(root)
    groups=0(root)") may read the system journal."""
    uid = re.match(r"uid=(\d+)", id_line)
    groups = re.findall(r"\d+\(([^)]*)\)", id_line.partition("groups=")[2])
    return bool(uid and uid.group(1) == "0" or set(groups) & set(JOURNAL_GROUPS))


def owed_status(unit, warnings, journal_readable):
    """(exit status, summary) the status command owes for the unit's state
    ({ActiveState, Result, LoadState}), the number of this boot's warnings
    and whether its user may read the journal: the first rule of its page
    that holds, the manager being readable."""
    active, result, load = (unit.get(k) for k in UNIT_FIELDS)
    if active == "failed":
        return 2, f"unit failed (Result={result})"
    if load == "not-found":
        return 3, "unit not found"
    if load == "masked":
        return 3, "unit masked"
    if active == "activating":
        return 3, "a run is in progress"
    if not journal_readable:
        return 3, "journal cannot be read"
    if warnings:
        return 1, f"{warnings} warning{'s' if warnings > 1 else ''} this boot"
    if active == "inactive":
        return 1, "not run at this boot"
    if active == "active" and result == "success":
        return 0, "ran at this boot, no warnings"
    return 3, f"unit {active} (Result={result})"


def check_monitor(r, d, a, table):
    """The package's status command, run by the harness's "monitor" after a
    snapshot of the same journal: it exited --monitor-status, the status
    that the unit's state (ActiveState, Result, LoadState, the same in the
    snapshot and once it had exited) and this boot's warnings from the
    command call for, by the rules of its page, whose summary line 1 gives
    ("KESTRUNE-VIDEO-SYNC WARNING - 4 warnings this boot"); then every
    warning of the boot, in order, one line each as journalctl prints it
    ("... kestrune-video-sync[PID]: MESSAGE"), or "journal: cannot be read"
    where the user it ran as (monitor-id) is neither root nor in a group
    that reads the journal; last "unit: ActiveState=... Result=...
    LoadState=..." as the unit was; nothing else. With --unit-result, the
    unit's Result is that one, which the summary of a failed unit names."""
    if a.monitor_status is None:
        raise ValueError("the monitor check needs --monitor-status")
    status = key_values(os.path.join(d, "monitor-status")).get("status")
    r.equal(status, str(a.monitor_status), "the status command's exit status")
    snapshot = key_values(os.path.join(d, "unit"))
    unit = {k: snapshot.get(k) for k in UNIT_FIELDS}
    after = key_values(os.path.join(d, "monitor-unit"))
    r.equal({k: after.get(k) for k in UNIT_FIELDS}, unit, "the unit's state once the status command had exited")
    if a.unit_result is not None:
        r.equal(unit["Result"], a.unit_result, "the unit's Result")
    user = read(os.path.join(d, "monitor-id")).strip()
    readable = reads_journal(user)
    warned = [rec for rec in journal(os.path.join(d, f"journal-{IDENTIFIER}.json"))
              if int(rec.get("PRIORITY", "7")) <= int(PRIORITY["warning"])]
    r.records_checked += len(warned)
    owed, summary = owed_status(unit, len(warned), readable)
    r.equal(owed, a.monitor_status, "the status the unit's state and the boot's warnings call for")
    printed = read(os.path.join(d, "monitor")).splitlines()
    want = [f"{IDENTIFIER}[{rec.get('SYSLOG_PID')}]: {message(rec)}" for rec in warned] if readable else None
    details = len(want) if readable else 1
    r.equal(len(printed), details + 2, "lines the status command printed")
    r.equal(printed[0] if printed else None, f"{STATUS_NAME} {STATUS_LABELS[a.monitor_status]} - {summary}",
            "line 1, the summary")
    if readable:
        for i, (line, tail) in enumerate(zip(printed[1:-1], want)):
            if not line.endswith(" " + tail):
                r.failures.append(f"line {i + 2} printed: {line!r}, want one that ends {tail!r}")
                break
    else:
        r.equal(printed[1:2], ["journal: cannot be read"], f"line 2, for {user}")
    if len(printed) > 1:
        r.equal(printed[-1], "unit: " + " ".join(f"{k}={unit[k]}" for k in UNIT_FIELDS), "the last line")
    errors = read(os.path.join(d, "monitor.err")).strip()
    if errors:
        r.notes.append(f"on its standard error: {errors}")
    r.figures["warnings"] = len(warned)


# What no run may log in a round of overlapping runs: the unit's filter lets
# flock through and a hand run has no filter, so a lock is taken or waited
# for, never refused; and with the lock no run finds the kept name taken.
FAILED_TO_LOCK = f"Failed to lock {kvs_facts.TARGET_DIR}: "
FAILED_TO_KEEP = f"Failed to keep {kvs_facts.TARGET} as "


def check_overlap(r, d, a, table):
    """One round of runs that overlap (steps/overlap.sh): video.conf of
    --previous, in step, edited by hand (HAND_EDIT_LINES of expected_run
    appended), then the unit's run and two runs from a shell started together. The round's
    records (those the journal of --previous does not have) are three
    runs', each record with SYSLOG_IDENTIFIER=kestrune-video-sync,
    SYSLOG_FACILITY=20 and SYSLOG_PID equal to _PID, one of the runs the
    unit's (its main PID): one run kept the edited file (exactly the records
    of a kept run: the warning with GLib's own reason, "Kept ...",
    "Writing", both flushes) and the other two found the new file in sync
    (that one record each); no record of the command at this boot says
    "Failed to lock" or "Failed to keep"; video.conf.old is the edited file
    byte for byte, in its own inode, 0644 root:root; video.conf the fresh
    bytes in a new inode, 0644 root:root; /etc/kestrune holds these two; the
    unit active, Result=success. Needs --defaults, --overrides, --previous."""
    unit = unit_state(r, d)
    rows, edited, reason = hand_edit(a, table)
    name = f"journal-{IDENTIFIER}.json"
    records = journal(os.path.join(d, name))
    for rec in records:
        text = message(rec)
        for refused in (FAILED_TO_LOCK, FAILED_TO_KEEP):
            r.expect(not text.startswith(refused), f"a run of this boot logged {text!r}")
    seen = {rec.get("__CURSOR") for rec in journal(os.path.join(a.previous, name))}
    runs = {}
    for rec in records:
        if rec.get("__CURSOR") in seen:
            continue
        text = message(rec)
        r.equal(rec.get("SYSLOG_IDENTIFIER"), IDENTIFIER, f"SYSLOG_IDENTIFIER of {text!r}")
        r.equal(rec.get("SYSLOG_FACILITY"), FACILITY_LOCAL4, f"SYSLOG_FACILITY of {text!r}")
        r.equal(rec.get("SYSLOG_PID"), rec.get("_PID"), f"SYSLOG_PID against _PID of {text!r}")
        runs.setdefault(rec.get("_PID"), []).append((rec.get("PRIORITY"), text))
    r.records_checked += sum(len(got) for got in runs.values())
    pid = unit.get("ExecMainPID")
    r.expect(pid in runs, f"the unit's run (PID {pid}) logged nothing in the round: runs {sorted(runs)}")
    kept = [(PRIORITY[level], text) for level, text in expected_run.kept_records(reason)]
    in_sync = [(PRIORITY[kvs_facts.IN_SYNC[0]], kvs_facts.IN_SYNC[1])]
    shapes = sorted("kept" if got == kept else "in sync" if got == in_sync else repr(got) for got in runs.values())
    r.equal(shapes, ["in sync", "in sync", "kept"], "what the round's runs logged, a run each")
    expect_target(r, d, rows)
    expect_only_target(r, d, kept=True)
    stats = expect_kept_edit(r, d, a, edited)
    if stats is None:
        return
    old, was, now, _ = stats
    r.expect(now.get("inode") not in (None, old.get("inode"), was.get("inode")),
             "video.conf was not replaced by a new file")
    r.figures["runs"] = len(runs)


def expect_kept_edit(r, d, a, edited):
    """video.conf.old in d is the hand-edited file of the label before, a's
    previous: the same inode, mode and owner, and the edited bytes. Returns
    (its stat, the edited file's, video.conf's, its bytes), or None when
    there is none."""
    kept = stat_of(os.path.join(d, "video.conf.old.stat"))
    if not r.expect(kept is not None, "video.conf.old is missing"):
        return None
    was = stat_of(os.path.join(a.previous, "video.conf.stat")) or {}
    r.equal(kept.get("type"), "regular file", "video.conf.old type")
    r.equal(kept.get("inode"), was.get("inode"), "video.conf.old inode (the edited file's)")
    r.equal(kept.get("mode"), "644", "video.conf.old mode")
    r.equal((kept.get("uid"), kept.get("gid")), ("0", "0"), "video.conf.old owner")
    got = read_bytes(os.path.join(d, "video.conf.old"))
    if got != edited:
        r.failures.append(f"video.conf.old is not the edited file: {len(got)} bytes, want {len(edited)}")
    now = stat_of(os.path.join(d, "video.conf.stat")) or {}
    return kept, was, now, got


def check_target_dir_removed(r, d, a, table):
    """/etc/kestrune removed before the run: either the directory is made
    again and a fresh file written, or the failed save and the failed open
    are logged and nothing is created; the unit succeeds either way. Says
    which happened. Needs --defaults, --overrides."""
    unit = unit_state(r, d)
    rows = expected_run.expected_values(a.defaults, a.overrides, table)
    got = run_records(r, d, unit)
    dir_stat = stat_of(os.path.join(d, "etc-kestrune.stat"))
    if dir_stat is not None:
        r.notes.append("outcome: /etc/kestrune made again and video.conf written")
        expect_records(r, got, expected_run.fresh_records(rows))
        expect_target(r, d, rows)
        expect_only_target(r, d)
        return
    r.notes.append("outcome: /etc/kestrune stays missing; the failed save and open are logged")
    # The fresh run's records up to the write; then the save fails, and so
    # does the open of the file for its flush.
    want = expected_run.fresh_records(rows)[: len(rows) + 1]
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
    """A run that never ends: the unit failed with Result=timeout,
    multi-user.target is active, video.conf untouched since --previous.
    --timeout is the start timeout in force."""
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
    """A fresh run at many channels: how many of its records reached the
    journal (a figure), all of them where the unit's log rate limit (or
    journald's default) lets them through on any disk; the expected bytes;
    the unit succeeded."""
    unit = unit_state(r, d)
    rows = expected_run.expected_values(a.defaults, a.overrides, table)
    want = expected_run.fresh_records(rows)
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


JOURNALD_BURST = 10000  # RateLimitBurst= of journald.conf, by default


def guaranteed_burst(unit_file):
    """The records a service may log at one priority in one interval on any
    disk: the unit's LogRateLimitBurst=, or journald's default; None when
    the unit turns the limit off."""
    unit = kvs_check.UnitFile.read(unit_file) if os.path.exists(unit_file) else kvs_check.UnitFile("")
    burst = unit.value("LogRateLimitBurst")
    if burst == "0" or timespan_seconds(unit.value("LogRateLimitIntervalSec", default="30s")) == 0:
        return None
    return int(burst or JOURNALD_BURST)


def check_timing(r, d, a, table):
    """The unit's in-sync run and the same run as a plain transient service
    (collect LABEL kvs-unsandboxed.service): both active, Result=success and
    in sync; figures of where the time goes. The difference, from fork to the
    first record, is what setting up the sandbox costs. Where the label has a
    file "direct" (the command started from a shell, one "start end" line of
    nanoseconds a run), it must hold a run, and their median is what the
    command costs without systemd."""
    unsandboxed = f"{interface.UNSANDBOXED}.service"
    for unit_file, name in (("unit", UNIT), (f"unit-{unsandboxed}", unsandboxed)):
        unit = key_values(os.path.join(d, unit_file))
        r.equal((unit.get("ActiveState"), unit.get("Result")), ("active", "success"), f"{name} state")
        expect_records(r, run_records(r, d, unit, name), expected_run.IN_SYNC_RECORDS)
    confined = r.figures.get("fork_to_first_record_ms")
    plain = r.figures.get(f"{interface.UNSANDBOXED}_fork_to_first_record_ms")
    if confined is not None and plain is not None:
        r.figures["sandbox_setup_ms"] = round(confined - plain, 1)
    if os.path.exists(os.path.join(d, "direct")):
        with open(os.path.join(d, "direct")) as f:
            spans = sorted((int(end) - int(start)) / 1e6 for start, end in (line.split() for line in f if line.strip()))
        if r.expect(spans, "no run of the command from a shell recorded"):
            r.figures["command_from_shell_ms"] = round(median(spans), 1)


def check_after_cut(r, d, a, table):
    """The boot after a power cut that came right after a fresh write's last
    flush: the boot's own fsck (the initrd's) checked the root file system
    and left it clean (whether it replayed the journal is a figure), the run
    is in sync, video.conf has the fresh bytes, mode 0644, root:root, and
    nothing else is in /etc/kestrune. Needs --console (that boot's serial
    console), --root-label, --defaults, --overrides."""
    console = read(a.console)
    # e2fsck names the file system by its label, or by its device.
    fsck = re.search(r"fsck\.ext4 -a\S* .*?(/dev/\w+)", console)
    if r.expect(fsck, "the boot ran no fsck of the root file system"):
        names = "|".join(re.escape(name) for name in (a.root_label, fsck.group(1)) if name)
        r.expect(re.search(rf"(?m)^(?:{names}): clean,", console), "fsck did not leave the root file system clean")
        replayed = bool(re.search(rf"(?m)^(?:{names}): recovering journal", console))
        r.figures["journal_replayed"] = "yes" if replayed else "no"
    unit = unit_state(r, d)
    expect_records(r, run_records(r, d, unit), expected_run.IN_SYNC_RECORDS)
    expect_target(r, d, expected_run.expected_values(a.defaults, a.overrides, table))
    expect_only_target(r, d)


def check_not_run(r, d, a, table):
    """A boot with the unit disabled: the command did not run,
    multi-user.target is active, video.conf untouched since --previous."""
    unit = key_values(os.path.join(d, "unit"))
    r.equal(unit.get("UnitFileState"), "disabled", "unit UnitFileState")
    r.equal(unit.get("ActiveState"), "inactive", "unit ActiveState")
    r.equal(unit.get("ExecMainStartTimestampMonotonic"), "0", "the unit's start at this boot")
    r.equal([message(rec) for rec in journal(os.path.join(d, f"journal-{IDENTIFIER}.json"))], [],
            "the command's records at this boot")
    r.expect(not wanted_by_multi_user(d), "multi-user.target wants the unit")
    r.equal(key_values(os.path.join(d, "multi-user")).get("ActiveState"), "active", "multi-user.target ActiveState")
    expect_untouched(r, d, a.previous)
