#!/usr/bin/python3 -B
"""The boot suite's judge (check.py) against what real boots recorded in
testdata/, trimmed to the fields it reads, each with the settings table it
was made with (its expected_settings.tsv) and, where a check needs them,
its layers: first-boots, a fresh install's first and second boots on the
sample layers; failures, the override layer missing and /etc/kestrune
removed; lifecycle (amd64), an override changed, the run after it (with
the snapshot before and both layer sets), then the next boot's in-sync run
under the unit, as a plain transient service and timed from a shell;
timeout, a run that met its start timeout, its records cut to the first
120; probe-amd64, probe-armhf, the sandbox probe; price, two rounds of the
price scenario; power-cut, the emulated device's boot after a cut, its
console cut to the kernel's command line and the initrd's fsck; upgrade,
the previous release upgraded on the running device, then installed over
itself, removed, installed again and purged, and upgrade-disabled, the
same upgrade with its unit disabled; kept-amd64, kept-armhf, a video.conf
edited by hand kept by the run after it, and the status command as root
and as nobody; monitor-lifecycle, that command after a quiet boot;
later-boots-amd64, later-boots-armhf, the failures scenario's later
boots: the status after the endless run (its records cut to the first
120, the lines it printed to their warnings), three rounds of runs that
overlap, the status after the start limit, after reset-failed and after a
start; and overlap-unlocked-amd64, a round of runs that overlap recorded
with the command as it was before runs took turns, when two of them kept
the edited file: a real fault, which the judge must fail. The judge must
pass each as it is and fail each fault of CASES, and every check has both,
so that a boot that went wrong cannot pass for one that went right. Needs
neither root nor a machine."""

import io
import json
import os
import shutil
import tempfile
import unittest

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
import check
import expected_run
import kvs_facts

HERE = boot_env.HERE

TESTDATA = os.path.join(HERE, "testdata")
FIXTURE = os.path.join(TESTDATA, "first-boots")
JOURNAL = "journal-kestrune-video-sync.json"
PROBE = "journal-kvs-sandbox-probe.json"
OUTSIDE = "probe-outside"


def edit_records(path, change):
    """Rewrites the journal records of one result directory."""
    with open(path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    records = change(records)
    with open(path, "w", encoding="utf-8") as f:
        for rec in records:
            f.write(json.dumps(rec) + "\n")


def set_field(index, field, value):
    def change(records):
        if value is None:
            del records[index][field]
        else:
            records[index][field] = value
        return records

    return change


def swap(i, j):
    def change(records):
        records[i], records[j] = records[j], records[i]
        return records

    return change


def extra(template_index, **fields):
    def change(records):
        return records + [dict(records[template_index], **fields)]

    return change


def journal(change):
    return lambda d: edit_records(os.path.join(d, JOURNAL), change)


def replace_in(name, old, new):
    def mutate(d):
        path = os.path.join(d, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        assert old in text, f"{old!r} not in {name}"
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, 1))

    return mutate


def append_to(name, text):
    def mutate(d):
        with open(os.path.join(d, name), "a", encoding="utf-8") as f:
            f.write(text)

    return mutate


def probe_line(old, new):
    return lambda d: edit_records(
        os.path.join(d, PROBE), lambda records: [dict(r, MESSAGE=r["MESSAGE"].replace(old, new)) for r in records]
    )


def drop_probe_lines(prefix):
    return lambda d: edit_records(
        os.path.join(d, PROBE), lambda records: [r for r in records if not r["MESSAGE"].startswith(prefix)]
    )


def drop_lines(name, prefix):
    """The lines of a text file that start with prefix left out."""

    def mutate(d):
        path = os.path.join(d, name)
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
        assert any(line.startswith(prefix) for line in lines), f"no {prefix!r} in {name}"
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(line for line in lines if not line.startswith(prefix))

    return mutate


def drop_outside_lines(prefix):
    """Lines of what the harness read from outside the probe left out."""
    return drop_lines(OUTSIDE, prefix)


def drop_last_run(d):
    """The last unit of the last round left out of the price runs."""
    path = os.path.join(d, "runs")
    with open(path, encoding="utf-8") as f:
        blocks = f.read().rstrip("\n").split("\n\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n\n".join(blocks[:-1]) + "\n\n")


def both(*mutations):
    def mutate(d):
        for m in mutations:
            m(d)

    return mutate


# A fresh run's records as journald leaves them past a burst of 50 per
# priority: the first 50 debug records, then the one info record, "Writing".
def past_burst(records):
    return records[:50] + [r for r in records if r["PRIORITY"] == "6"]


def write_to(name, text):
    def mutate(d):
        with open(os.path.join(d, name), "w", encoding="utf-8") as f:
            f.write(text)

    return mutate


def empty(name):
    return write_to(name, "")


def remove(name):
    return lambda d: os.remove(os.path.join(d, name))


def in_label(label, mutate):
    """A change to another snapshot of the same boot than the one judged."""
    return lambda d: mutate(os.path.join(os.path.dirname(d), label))


def copy_from(label, name):
    return lambda d: shutil.copy(os.path.join(os.path.dirname(d), label, name), os.path.join(d, name))


def copy_within(source, name):
    return lambda d: shutil.copy(os.path.join(d, source), os.path.join(d, name))


def unit_journal(change):
    return lambda d: edit_records(os.path.join(d, "journal-unit.json"), change)


# A record no snapshot before it had: a cursor of its own.
def new_record(template_index, **fields):
    return extra(template_index, __CURSOR="s=0;i=ffff", **fields)


LAST = -1


def one_warning(summary):
    """A status of a boot with warnings cut to its first warning: the
    others left out of the journal and of the lines printed, the summary
    SUMMARY."""

    def first_only(records):
        warnings = [i for i, rec in enumerate(records) if rec["PRIORITY"] == "4"]
        return [rec for i, rec in enumerate(records) if i not in warnings[1:]]

    def mutate(d):
        edit_records(os.path.join(d, JOURNAL), first_only)
        with open(os.path.join(d, "monitor"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        lines = [f"KESTRUNE-VIDEO-SYNC WARNING - {summary}", lines[1], lines[-1]]
        with open(os.path.join(d, "monitor"), "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))

    return mutate


def second_keep(records):
    """A round's last in-sync run logging the kept run's records in place of
    its own, as two runs that did not take turns did."""
    kept_pid = next(rec["_PID"] for rec in records if rec["MESSAGE"].startswith("Kept "))
    last = max(i for i, rec in enumerate(records) if rec["MESSAGE"].endswith(" is in sync")
               and rec["_PID"] != kept_pid)
    pid = records[last]["_PID"]
    copies = [dict(rec, _PID=pid, SYSLOG_PID=pid, __CURSOR=f"s=0;i=f{i}") for i, rec in enumerate(records)
              if rec["_PID"] == kept_pid]
    return records[:last] + copies + records[last + 1:]


def truncate(path, size):
    with open(path, "r+b") as f:
        f.truncate(size)


def recorded_table(fixture):
    """The settings table a fixture was recorded with."""
    return kvs_facts.settings(os.path.join(TESTDATA, fixture, "expected_settings.tsv"))


def recorded_rows(fixture):
    d = os.path.join(TESTDATA, fixture)
    return expected_run.expected_values(os.path.join(d, "defaults.conf"), os.path.join(d, "overrides.conf"),
                                 recorded_table(fixture))


# The records of the first boots' fresh run, by the table they were made with.
FRESH = len(expected_run.fresh_records(recorded_rows("first-boots")))
LAYERS = {"defaults": "@defaults.conf", "overrides": "@overrides.conf"}
# The version and the unit file of the package the upgrades installed.
UPGRADE = {"package_version": "1.0.2", "unit_file": "@kestrune-video-sync.service"}
# Per fixture: what every check of it is judged against ("@" before a path
# in the fixture), besides the settings table it was recorded with, its own
# expected_settings.tsv.
OPTIONS = {
    "first-boots": dict(LAYERS, previous="@first"),
    "failures": dict(LAYERS, previous="@first"),
    "timeout": {"previous": "@first", "timeout": 3},
    "probe-amd64": {"machine": "amd64"},
    "probe-armhf": {"machine": "armhf"},
    "price": {},
    "power-cut": dict(LAYERS, console="@after-cut/console.log", root_label="kvsroot"),
    "upgrade": UPGRADE,
    "upgrade-disabled": UPGRADE,
    "kept-amd64": dict(LAYERS, previous="@remade"),
    "kept-armhf": dict(LAYERS, previous="@remade"),
    "monitor-lifecycle": {},
    "later-boots-amd64": dict(LAYERS),
    "later-boots-armhf": dict(LAYERS),
    "overlap-unlocked-amd64": dict(LAYERS, previous="@third"),
    "lifecycle": dict(LAYERS, previous="@fresh", previous_overrides="@previous-overrides.conf"),
}
# The snapshot before each one judged, where it is not the fixture's.
PREVIOUS = {
    ("upgrade", "upgraded"): "previous",
    ("upgrade", "after-upgrade"): "upgraded",
    ("upgrade", "reinstalled"): "after-upgrade",
    ("upgrade", "removed"): "reinstalled",
    ("upgrade", "installed"): "stopped",
    ("upgrade", "purged"): "installed",
    ("upgrade-disabled", "upgraded"): "disabled",
    ("upgrade-disabled", "after-upgrade"): "upgraded",
    **{(f"later-boots-{m}", label): previous for m in ("amd64", "armhf")
       for label, previous in (("overlap-1", "third"), ("overlap-2", "overlap-1"), ("overlap-3", "overlap-2"))},
}
# The status command's exit status wanted of each snapshot it ran in, and
# the unit's Result its summary names, as the scenario's row gives them.
STATUS = {
    ("kept-amd64", "monitor"): {"monitor_status": 1},
    ("kept-amd64", "monitor-nobody"): {"monitor_status": 3},
    ("kept-armhf", "monitor"): {"monitor_status": 1},
    ("kept-armhf", "monitor-nobody"): {"monitor_status": 3},
    ("monitor-lifecycle", "monitor"): {"monitor_status": 0},
    **{(f"later-boots-{m}", label): status for m in ("amd64", "armhf") for label, status in (
        ("timeout", {"monitor_status": 2, "unit_result": "timeout"}),
        ("start-limit", {"monitor_status": 2, "unit_result": "start-limit-hit"}),
        ("reset-failed", {"monitor_status": 1}),
        ("started", {"monitor_status": 1}))},
}
# (fixture, case, check, label judged, change to that label's results,
# failure wanted)
CASES = [
    ("first-boots", "as recorded", "fresh", "first", None, None),
    ("first-boots", "a record at the wrong priority", "fresh", "first",
     journal(set_field(0, "PRIORITY", "6")), "record 0"),
    ("first-boots", "a record at another facility", "fresh", "first",
     journal(set_field(5, "SYSLOG_FACILITY", "3")), "SYSLOG_FACILITY"),
    ("first-boots", "a record whose SYSLOG_PID is not its _PID", "fresh", "first",
     journal(set_field(3, "SYSLOG_PID", "32")), "SYSLOG_PID"),
    ("first-boots", "a record under another identifier", "fresh", "first",
     journal(set_field(2, "SYSLOG_IDENTIFIER", "kestrune")), "SYSLOG_IDENTIFIER"),
    ("first-boots", "two records in the wrong order", "fresh", "first", journal(swap(10, 11)), "record 10"),
    ("first-boots", "the directory's flush missing", "fresh", "first",
     journal(lambda r: r[:-1]), f"{FRESH - 1} records, want {FRESH}"),
    ("first-boots", "a warning after the flush", "fresh", "first",
     journal(extra(LAST, MESSAGE="Failed to close /etc/kestrune : Input/output error", PRIORITY="4")),
     f"{FRESH + 1} records, want {FRESH}"),
    ("first-boots", "a record of another process is not the run's", "fresh", "first",
     journal(extra(LAST, _PID="99", SYSLOG_PID="99", MESSAGE="stray")), None),
    ("first-boots", "the last record without a unit, as journald may leave it", "fresh", "first",
     journal(set_field(LAST, "_SYSTEMD_UNIT", None)), None),
    ("first-boots", "a record of another unit", "fresh", "first",
     journal(set_field(LAST, "_SYSTEMD_UNIT", "other.service")), "_SYSTEMD_UNIT"),
    ("first-boots", "a value not in the file", "fresh", "first",
     replace_in("video.conf", "resolution=1280x720", "resolution=640x360"), "video.conf bytes differ"),
    ("first-boots", "the file not readable by others", "fresh", "first",
     replace_in("video.conf.stat", "mode=644", "mode=600"), "video.conf mode"),
    ("first-boots", "the file not root's", "fresh", "first",
     replace_in("video.conf.stat", "uid=0", "uid=1000"), "video.conf owner"),
    ("first-boots", "a temporary file left behind", "fresh", "first",
     append_to("etc-kestrune.list", "video.conf.5SZ2X1\n"), "entries of /etc/kestrune"),
    ("first-boots", "a file kept where there was none", "fresh", "first",
     append_to("etc-kestrune.list", "video.conf.old\n"), "entries of /etc/kestrune"),
    ("first-boots", "the unit failed", "fresh", "first",
     replace_in("unit", "Result=success", "Result=exit-code"), "unit Result"),
    ("first-boots", "no start timeout in force", "fresh", "first",
     replace_in("unit", "TimeoutStartUSec=30s", "TimeoutStartUSec=infinity"), "TimeoutStartUSec"),
    ("first-boots", "no start timeout shipped", "fresh", "first",
     replace_in("unit-file", "TimeoutStartSec=30s", "# none"), "no TimeoutStartSec"),
    ("first-boots", "as recorded", "count", "first", None, None),
    ("first-boots", "records lost within journald's burst", "count", "first",
     journal(lambda r: r[:60]), "records received"),
    ("first-boots", "records lost past the unit's burst", "count", "first",
     both(append_to("unit-file", "LogRateLimitBurst=50\n"), journal(past_burst)), None),
    ("first-boots", "records past the burst out of order", "count", "first",
     both(append_to("unit-file", "LogRateLimitBurst=50\n"), journal(lambda r: swap(3, 4)(past_burst(r)))),
     "out of order"),
    ("first-boots", "records lost with the limit off", "count", "first",
     both(append_to("unit-file", "LogRateLimitIntervalSec=0\n"), journal(past_burst)), "records received"),
    ("first-boots", "as recorded", "in-sync", "second", None, None),
    ("first-boots", "the file rewritten in place", "in-sync", "second",
     replace_in("video.conf.stat", "mtime=1798102089.", "mtime=1798102095."), "video.conf mtime"),
    ("first-boots", "the file replaced", "in-sync", "second",
     replace_in("video.conf.stat", "inode=", "inode=9"), "video.conf inode"),
    ("first-boots", "a write logged", "in-sync", "second",
     journal(set_field(0, "MESSAGE", "Writing /etc/kestrune/video.conf")), "record 0"),
    ("first-boots", "a file that loaded kept all the same", "in-sync", "second",
     append_to("etc-kestrune.list", "video.conf.old\n"), "entries of /etc/kestrune"),
    # The lifecycle scenario's override changed (FramesPerSecond of channel 1,
    # Resolution of channel 2) and the unit restarted.
    ("lifecycle", "as recorded", "updated", "updated", None, None),
    ("lifecycle", "a changed setting not logged", "updated", "updated", journal(lambda r: r[1:]), "record 0"),
    ("lifecycle", "a changed setting logged with a wrong value", "updated", "updated",
     journal(set_field(1, "MESSAGE", "Updated 'Resolution' from 1280x720 to 640x360")), "record 1"),
    ("lifecycle", "a setting that did not change logged as updated", "updated", "updated",
     journal(lambda r: r[:1] + [dict(r[0], MESSAGE="Updated 'RcMaxBitrate' from 10000 to 10000")] + r[1:]),
     "record 1"),
    ("lifecycle", "the change not seen: the run in sync", "updated", "updated",
     journal(lambda r: [dict(r[2], MESSAGE="/etc/kestrune/video.conf is in sync")]), "record 0"),
    ("lifecycle", "the file's flush missing", "updated", "updated", journal(lambda r: r[:-1]), "3 records, want 4"),
    ("lifecycle", "the new value not in the file", "updated", "updated",
     replace_in("video.conf", "resolution=800x600", "resolution=1280x720"), "video.conf bytes differ"),
    ("lifecycle", "the file's mode not kept", "updated", "updated",
     replace_in("video.conf.stat", "mode=644", "mode=600"), "video.conf mode"),
    ("lifecycle", "the file rewritten in place", "updated", "updated",
     replace_in("video.conf.stat", "inode=1763925", "inode=1763923"), "video.conf was not replaced"),
    ("lifecycle", "the file that loaded kept all the same", "updated", "updated",
     append_to("etc-kestrune.list", "video.conf.old\n"), "entries of /etc/kestrune"),
    ("lifecycle", "the unit failed", "updated", "updated",
     replace_in("unit", "Result=success", "Result=exit-code"), "unit Result"),
    # At the next boot, the unit restarted, then the command as a plain
    # transient service and three times from a shell.
    ("lifecycle", "as recorded", "timing", "timing", None, None),
    ("lifecycle", "the unit's run not in sync", "timing", "timing",
     journal(set_field(0, "MESSAGE", "Writing /etc/kestrune/video.conf")), "'Writing /etc/kestrune/video.conf'"),
    ("lifecycle", "the unsandboxed run not in sync", "timing", "timing",
     journal(set_field(1, "MESSAGE", "Writing /etc/kestrune/video.conf")), "'Writing /etc/kestrune/video.conf'"),
    ("lifecycle", "the unsandboxed run's record lost", "timing", "timing", journal(lambda r: r[:1]),
     "0 records, want 1"),
    ("lifecycle", "the unsandboxed run under the unit", "timing", "timing",
     journal(set_field(1, "_SYSTEMD_UNIT", "kestrune-video-sync.service")), "_SYSTEMD_UNIT"),
    ("lifecycle", "the unsandboxed service failed", "timing", "timing",
     replace_in("unit-kvs-unsandboxed.service", "Result=success", "Result=exit-code"), "kvs-unsandboxed.service state"),
    ("lifecycle", "the unit's run failed", "timing", "timing",
     replace_in("unit", "Result=success", "Result=exit-code"), "kestrune-video-sync.service state"),
    ("lifecycle", "the unsandboxed service not collected", "timing", "timing",
     remove("unit-kvs-unsandboxed.service"), "unit-kvs-unsandboxed.service"),
    ("lifecycle", "no run from a shell timed", "timing", "timing", empty("direct"),
     "no run of the command from a shell recorded"),
    ("failures", "as recorded", "missing-layer", "missing-override", None, None),
    ("failures", "the other layer named", "missing-layer", "missing-override",
     journal(set_field(0, "MESSAGE", "Failed to read /usr/share/ortavel/ortavel.conf: No such file or directory")),
     "want one warning"),
    ("failures", "the file written all the same", "missing-layer", "missing-override",
     replace_in("video.conf.stat", "inode=", "inode=9"), "video.conf inode"),
    ("failures", "the file kept all the same", "missing-layer", "missing-override",
     append_to("etc-kestrune.list", "video.conf.old\n"), "entries of /etc/kestrune"),
    ("failures", "as recorded", "target-dir-removed", "target-dir-removed", None, None),
    ("failures", "the open's failure not logged", "target-dir-removed", "target-dir-removed",
     journal(lambda r: r[:-1]), "records after Writing"),
    ("failures", "a flush logged after the failed open", "target-dir-removed", "target-dir-removed",
     journal(extra(LAST, MESSAGE="Done fdatasync /etc/kestrune/video.conf", PRIORITY="7")), "records after Writing"),
    # video.conf in step, then a line that is no key-value pair, group or
    # comment and a group of its own appended by hand, and the unit
    # restarted.
    ("kept-amd64", "as recorded", "kept", "kept", None, None),
    ("kept-armhf", "as recorded", "kept", "kept", None, None),
    ("kept-amd64", "the failed load not logged", "kept", "kept", journal(lambda r: r[1:]), "record 0"),
    ("kept-amd64", "the warning without GLib's reason", "kept", "kept",
     journal(set_field(0, "MESSAGE", "Failed to load /etc/kestrune/video.conf")), "record 0"),
    ("kept-amd64", "the warning naming another line", "kept", "kept",
     journal(set_field(0, "MESSAGE", "Failed to load /etc/kestrune/video.conf: Key file contains line “[Vendor]”"
                                     " which is not a key-value pair, group, or comment")), "record 0"),
    ("kept-amd64", "the warning as info", "kept", "kept", journal(set_field(0, "PRIORITY", "6")), "record 0"),
    ("kept-amd64", "the keep not logged", "kept", "kept", journal(lambda r: r[:1] + r[2:]), "record 1"),
    ("kept-amd64", "the keep logged after the write", "kept", "kept", journal(swap(1, 2)), "record 1"),
    ("kept-amd64", "the keep failed and the file written all the same", "kept", "kept",
     journal(set_field(1, "MESSAGE", "Failed to keep /etc/kestrune/video.conf as /etc/kestrune/video.conf.old:"
                                     " Is a directory")), "record 1"),
    ("kept-amd64", "the directory's flush missing", "kept", "kept", journal(lambda r: r[:-1]), "4 records, want 5"),
    ("kept-amd64", "every setting logged as if nothing had parsed", "kept", "kept",
     journal(lambda r: r[:1] + [dict(r[0], MESSAGE="Initializing 'NumChannels' to 2", PRIORITY="7")] + r[1:]),
     "record 1"),
    ("kept-amd64", "nothing kept", "kept", "kept",
     both(write_to("video.conf.old.stat", "missing\n"), write_to("etc-kestrune.list", "video.conf\n")),
     "video.conf.old is missing"),
    ("kept-amd64", "the kept file cut at the line that did not load", "kept", "kept",
     copy_within("video.conf", "video.conf.old"), "video.conf.old is not the edited file"),
    ("kept-amd64", "the kept file a copy, not the edited one", "kept", "kept",
     replace_in("video.conf.old.stat", "inode=", "inode=9"), "video.conf.old inode"),
    ("kept-amd64", "the kept file's mode lost", "kept", "kept",
     replace_in("video.conf.old.stat", "mode=644", "mode=600"), "video.conf.old mode"),
    ("kept-amd64", "the edited file left in place", "kept", "kept",
     copy_within("video.conf.old", "video.conf"), "video.conf bytes differ"),
    ("kept-amd64", "the new file written in place over the kept one", "kept", "kept",
     copy_within("video.conf.old.stat", "video.conf.stat"), "video.conf was not replaced"),
    ("kept-amd64", "the keep's second name left behind", "kept", "kept",
     append_to("etc-kestrune.list", "video.conf.old.tmp\n"), "entries of /etc/kestrune"),
    ("kept-amd64", "the unit failed", "kept", "kept",
     replace_in("unit", "Result=success", "Result=exit-code"), "unit Result"),
    ("kept-amd64", "the unit no longer active", "kept", "kept",
     replace_in("unit", "ActiveState=active", "ActiveState=failed"), "unit ActiveState"),
    ("kept-amd64", "an edit made to a file out of step", "kept", "kept",
     in_label("remade", replace_in("video.conf", "compression=30", "compression=31")), "not in step"),
    # The status command at the end of the failures scenario's first boot,
    # as root and as nobody, and of the lifecycle scenario's quiet second.
    ("kept-amd64", "as recorded", "monitor", "monitor", None, None),
    ("kept-amd64", "as recorded", "monitor", "monitor-nobody", None, None),
    ("kept-armhf", "as recorded", "monitor", "monitor", None, None),
    ("kept-armhf", "as recorded", "monitor", "monitor-nobody", None, None),
    ("monitor-lifecycle", "as recorded", "monitor", "monitor", None, None),
    ("kept-amd64", "the warnings printed, but exit 0", "monitor", "monitor",
     replace_in("monitor-status", "status=1", "status=0"), "exit status"),
    ("kept-amd64", "the journal unreadable to root: exit 3", "monitor", "monitor",
     both(write_to("monitor", "KESTRUNE-VIDEO-SYNC UNKNOWN - journal cannot be read\njournal: cannot be read\n"
                              "unit: ActiveState=active Result=success LoadState=loaded\n"),
          replace_in("monitor-status", "status=1", "status=3")), "exit status"),
    ("kept-amd64", "a summary with the wrong count", "monitor", "monitor",
     replace_in("monitor", "- 4 warnings this boot", "- 3 warnings this boot"), "line 1, the summary"),
    # One warning is "1 warning", as the command's page has it.
    ("kept-amd64", "one warning", "monitor", "monitor", one_warning("1 warning this boot"), None),
    ("kept-amd64", "one warning counted as many", "monitor", "monitor", one_warning("1 warnings this boot"),
     "line 1, the summary"),
    ("kept-amd64", "a summary whose label is not its status's", "monitor", "monitor",
     replace_in("monitor", "KESTRUNE-VIDEO-SYNC WARNING", "KESTRUNE-VIDEO-SYNC OK"), "line 1, the summary"),
    ("kept-amd64", "no summary", "monitor", "monitor", drop_lines("monitor", "KESTRUNE-VIDEO-SYNC "),
     "line 1, the summary"),
    ("kept-amd64", "a warning left out", "monitor", "monitor",
     drop_lines("monitor", "Jan 03 15:46:17 vm kestrune-video-sync[128]: Failed to load"),
     "lines the status command printed"),
    ("kept-amd64", "an info record printed too", "monitor", "monitor",
     replace_in("monitor", "unit: ActiveState=", "Jan 03 15:46:17 vm kestrune-video-sync[128]: Writing"
                " /etc/kestrune/video.conf\nunit: ActiveState="), "lines the status command printed"),
    ("kept-amd64", "another process's line printed in a warning's place", "monitor", "monitor",
     replace_in("monitor", "kestrune-video-sync[62]:", "systemd[1]:"), "line 2 printed"),
    ("kept-amd64", "no unit line", "monitor", "monitor", drop_lines("monitor", "unit: "),
     "lines the status command printed"),
    ("kept-amd64", "a unit line not the unit's state", "monitor", "monitor",
     replace_in("monitor", "Result=success LoadState", "Result=exit-code LoadState"), "the last line"),
    ("kept-amd64", "a failed unit judged 1", "monitor", "monitor",
     both(replace_in("unit", "ActiveState=active", "ActiveState=failed"),
          replace_in("monitor-unit", "ActiveState=active", "ActiveState=failed")),
     "the status the unit's state and the boot's warnings call for"),
    ("kept-amd64", "the unit's state changed while it ran", "monitor", "monitor",
     replace_in("monitor-unit", "ActiveState=active", "ActiveState=activating"), "once the status command had exited"),
    ("kept-amd64", "a user of group adm told the journal cannot be read", "monitor", "monitor-nobody",
     replace_in("monitor-id", "groups=65534(nogroup)", "groups=65534(nogroup),4(adm)"),
     "the status the unit's state and the boot's warnings call for"),
    ("kept-amd64", "the warnings printed to a user who cannot read the journal", "monitor", "monitor-nobody",
     replace_in("monitor", "journal: cannot be read\n",
                "Jan 03 15:46:16 vm kestrune-video-sync[62]: Failed to read /etc/ortavel/ortavel.conf\n"),
     "line 2, for uid=65534(nobody)"),
    ("monitor-lifecycle", "exit 1 for a quiet boot", "monitor", "monitor",
     replace_in("monitor-status", "status=0", "status=1"), "exit status"),
    ("monitor-lifecycle", "a warning of the boot not printed", "monitor", "monitor",
     journal(extra(LAST, MESSAGE="Failed to load /etc/kestrune/video.conf: Permission denied", PRIORITY="4")),
     "lines the status command printed"),
    ("monitor-lifecycle", "an error of GLib's not printed", "monitor", "monitor",
     journal(extra(LAST, MESSAGE="unsupported gtype", PRIORITY="3")), "lines the status command printed"),
    # The failures scenario's later boots: the unit failed on its start
    # timeout, then refused by the start limit, reset and started again.
    *(("later-boots-" + m, "as recorded", "monitor", label, None, None) for m in ("amd64", "armhf")
      for label in ("timeout", "start-limit", "reset-failed", "started")),
    ("later-boots-amd64", "a summary that names another Result", "monitor", "timeout",
     replace_in("monitor", "unit failed (Result=timeout)", "unit failed (Result=exit-code)"), "line 1, the summary"),
    ("later-boots-amd64", "the unit failed, but not on its timeout", "monitor", "timeout",
     both(*(replace_in(name, "Result=timeout", "Result=exit-code") for name in ("unit", "monitor-unit", "monitor")),
          replace_in("monitor", "Result=timeout", "Result=exit-code")), "the unit's Result"),
    ("later-boots-amd64", "a failed unit judged by its warnings", "monitor", "timeout",
     both(replace_in("monitor", "CRITICAL - unit failed (Result=timeout)", "WARNING - 119 warnings this boot"),
          replace_in("monitor-status", "status=2", "status=1")), "exit status"),
    ("later-boots-amd64", "refused starts not the start limit", "monitor", "start-limit",
     both(*(replace_in(name, "Result=start-limit-hit", "Result=exit-code") for name in ("unit", "monitor-unit")),
          *(replace_in("monitor", "Result=start-limit-hit", "Result=exit-code") for _ in range(2))),
     "the unit's Result"),
    ("later-boots-amd64", "a reset unit judged OK", "monitor", "reset-failed",
     both(replace_in("monitor", "WARNING - 3 warnings this boot", "OK - ran at this boot, no warnings"),
          replace_in("monitor-status", "status=1", "status=0")), "exit status"),
    # Had the boot no warnings, the reset unit would be "not run at this boot".
    ("later-boots-amd64", "a reset unit on a quiet boot", "monitor", "reset-failed",
     both(journal(lambda r: [rec for rec in r if rec["PRIORITY"] != "4"]),
          write_to("monitor", "KESTRUNE-VIDEO-SYNC WARNING - not run at this boot\n"
                              "unit: ActiveState=inactive Result=success LoadState=loaded\n")), None),
    ("later-boots-amd64", "a reset unit on a quiet boot judged by the last run", "monitor", "reset-failed",
     both(journal(lambda r: [rec for rec in r if rec["PRIORITY"] != "4"]),
          write_to("monitor", "KESTRUNE-VIDEO-SYNC OK - ran at this boot, no warnings\n"
                              "unit: ActiveState=inactive Result=success LoadState=loaded\n"),
          replace_in("monitor-status", "status=1", "status=0")), "exit status"),
    ("later-boots-amd64", "the earlier warnings of the boot forgotten after a start", "monitor", "started",
     both(write_to("monitor", "KESTRUNE-VIDEO-SYNC OK - ran at this boot, no warnings\n"
                              "unit: ActiveState=active Result=success LoadState=loaded\n"),
          replace_in("monitor-status", "status=1", "status=0")), "exit status"),
    # Three rounds of the unit's run and two from a shell started together
    # on a hand-edited video.conf: one keeps the edit, two find it in sync.
    *(("later-boots-" + m, "as recorded", "overlap", f"overlap-{n}", None, None) for m in ("amd64", "armhf")
      for n in (1, 2, 3)),
    ("overlap-unlocked-amd64", "two runs kept the edit, as before runs took turns", "overlap", "overlap-1", None,
     "what the round's runs logged, a run each: got ['in sync', 'kept', 'kept']"),
    ("later-boots-amd64", "a second run kept the edit", "overlap", "overlap-2", journal(second_keep),
     "what the round's runs logged"),
    ("later-boots-amd64", "a run of the round left out", "overlap", "overlap-2", journal(lambda r: r[:-1]),
     "what the round's runs logged"),
    ("later-boots-amd64", "a lock refused in the round", "overlap", "overlap-2",
     journal(new_record(LAST, MESSAGE="Failed to lock /etc/kestrune: Operation not permitted", PRIORITY="4")),
     "logged 'Failed to lock /etc/kestrune: Operation not permitted'"),
    ("later-boots-amd64", "a lock refused at the boot, before the round", "overlap", "overlap-2",
     journal(extra(0, MESSAGE="Failed to lock /etc/kestrune: Operation not permitted", PRIORITY="4")),
     "logged 'Failed to lock"),
    ("later-boots-amd64", "a keep that failed", "overlap", "overlap-2",
     journal(new_record(LAST, MESSAGE="Failed to keep /etc/kestrune/video.conf as /etc/kestrune/video.conf.old:"
                                      " File exists", PRIORITY="4")), "logged 'Failed to keep"),
    ("later-boots-amd64", "the unit's run not among the round's", "overlap", "overlap-2",
     replace_in("unit", "ExecMainPID=", "ExecMainPID=9"), "the unit's run (PID 9"),
    ("later-boots-amd64", "a record under another identifier", "overlap", "overlap-2",
     journal(set_field(LAST, "SYSLOG_IDENTIFIER", "kestrune")), "SYSLOG_IDENTIFIER"),
    ("later-boots-amd64", "the rewritten file kept in place of the edit", "overlap", "overlap-2",
     copy_within("video.conf", "video.conf.old"), "video.conf.old is not the edited file"),
    ("later-boots-amd64", "the kept file a copy, not the edited one", "overlap", "overlap-2",
     replace_in("video.conf.old.stat", "inode=", "inode=9"), "video.conf.old inode"),
    ("later-boots-amd64", "video.conf cut short", "overlap", "overlap-2",
     lambda d: truncate(os.path.join(d, "video.conf"), 100), "video.conf bytes differ"),
    ("later-boots-amd64", "another run's file left beside them", "overlap", "overlap-2",
     append_to("etc-kestrune.list", "video.conf.ML0I13\n"), "entries of /etc/kestrune"),
    ("later-boots-amd64", "the unit's run failed", "overlap", "overlap-2",
     replace_in("unit", "Result=success", "Result=exit-code"), "unit Result"),
    ("timeout", "as recorded", "timeout", "timeout", None, None),
    ("timeout", "the run ended by itself", "timeout", "timeout",
     replace_in("unit", "Result=timeout", "Result=success"), "unit Result"),
    ("timeout", "the boot stopped short of multi-user", "timeout", "timeout",
     replace_in("multi-user", "ActiveState=active", "ActiveState=inactive"), "multi-user.target"),
    ("timeout", "a record lost from the middle", "timeout", "timeout",
     journal(lambda r: r[:50] + r[51:]), "record 50"),
    ("timeout", "systemd said nothing of a timeout", "timeout", "timeout", empty("journal-unit.json"),
     "no timeout message"),
    ("timeout", "the file written", "timeout", "timeout",
     replace_in("video.conf.stat", "mtime=", "mtime=1"), "video.conf mtime"),
    # Under the unit: a root of its own, no /proc, the IPC calls refused.
    ("probe-amd64", "as recorded", "probe", "probe", None, None),
    ("probe-amd64", "a protection open under the unit", "probe", "probe",
     probe_line("check confined usr-read-only held", "check confined usr-read-only open"),
     "confined usr-read-only"),
    ("probe-amd64", "a set-user-ID file made under the unit", "probe", "probe",
     probe_line("check confined suid-refused held EPERM", "check confined suid-refused open set-user-ID_set"),
     "confined suid-refused"),
    ("probe-amd64", "a protection read from outside open under the unit", "probe", "probe",
     replace_in(OUTSIDE, "check confined no-new-privileges held NoNewPrivs=1",
                "check confined no-new-privileges open NoNewPrivs=0"), "confined no-new-privileges"),
    ("probe-amd64", "a check the probe no longer makes", "probe", "probe",
     drop_probe_lines("check confined cgroups-read-only"), "confined: missing checks ['cgroups-read-only']"),
    ("probe-amd64", "a check no longer read from outside", "probe", "probe",
     drop_outside_lines("check confined seccomp-filter"), "confined: missing checks ['seccomp-filter']"),
    ("probe-amd64", "a check of a name the checker does not know", "probe", "probe",
     probe_line("check confined dev-private held", "check confined dev-privat held"), "unknown checks"),
    ("probe-amd64", "a state that is neither", "probe", "probe",
     probe_line("check confined proc-subset held", "check confined proc-subset maybe"), "no such state"),
    ("probe-amd64", "nothing read from outside", "probe", "probe", empty(OUTSIDE),
     "the confined probe 114 was not read from outside"),
    ("probe-amd64", "another process read from outside", "probe", "probe",
     replace_in(OUTSIDE, "confined 114", "confined 115"), "the confined probe 114 was not read from outside"),
    ("probe-amd64", "other processes visible to a unit that claims no /proc", "probe", "probe",
     probe_line("check confined proc-others-hidden held", "check confined proc-others-hidden n/a"),
     "confined proc-others-hidden"),
    ("probe-amd64", "the machine's IPC namespace under PrivateIPC=yes", "probe", "probe",
     replace_in("unit", "PrivateIPC=no", "PrivateIPC=yes"), "confined private-ipc"),
    ("probe-amd64", "the IPC calls let through without PrivateIPC=", "probe", "probe",
     probe_line("check confined ipc-refused held", "check confined ipc-refused open"), "confined ipc-refused"),
    ("probe-amd64", "the IPC calls let through under PrivateIPC=yes, its own namespace", "probe", "probe",
     both(replace_in("unit", "PrivateIPC=no", "PrivateIPC=yes"),
          replace_in(OUTSIDE, "check confined private-ipc open", "check confined private-ipc held"),
          probe_line("check confined ipc-refused held", "check confined ipc-refused open")), None),
    ("probe-amd64", "a probe that never finished", "probe", "probe", drop_probe_lines("end confined"),
     "no complete confined probe run"),
    ("probe-amd64", "a probe that cannot tell", "probe", "probe", probe_line(" open ", " held "),
     "plain usr-read-only held without the sandbox"),
    ("probe-amd64", "a plain service that cannot reach /etc/kestrune", "probe", "probe",
     probe_line("check plain etc-kestrune-writable held", "check plain etc-kestrune-writable open"),
     "plain etc-kestrune-writable"),
    ("probe-amd64", "/dev/log reached nothing", "probe", "probe", empty("journal-kvs-probe-devlog.json"),
     "/dev/log record is missing"),
    # The emulated device denies a plain service nothing: every check open.
    ("probe-armhf", "as recorded", "probe", "probe", None, None),
    ("probe-armhf", "/dev/kmsg refused to a plain service", "probe", "probe",
     probe_line("check plain kmsg-not-writable open", "check plain kmsg-not-writable held"),
     "plain kmsg-not-writable held without the sandbox"),
    ("probe-armhf", "a plain service under a seccomp filter", "probe", "probe",
     replace_in(OUTSIDE, "check plain seccomp-filter open Seccomp=0", "check plain seccomp-filter held Seccomp=2"),
     "plain seccomp-filter held without the sandbox"),
    ("probe-armhf", "the disks refused to a plain service", "probe", "probe",
     probe_line("check plain disks-not-writable open", "check plain disks-not-writable held"),
     "plain disks-not-writable held without the sandbox"),
    ("price", "as recorded", "price", "price", None, None),
    ("price", "a variant that failed", "price", "price",
     replace_in("runs", "ExecMainStatus=0", "ExecMainStatus=226"), "status 226"),
    ("price", "a run that wrote the file", "price", "price",
     journal(set_field(LAST, "MESSAGE", "Writing /etc/kestrune/video.conf")), "records of"),
    ("price", "the file replaced during the rounds", "price", "price",
     replace_in("after.stat", "inode=", "inode=9"), "video.conf inode"),
    ("price", "a round short of a variant", "price", "price", drop_last_run, "no run in rounds"),
    ("price", "the reference missing from a round", "price", "price",
     replace_in("runs", "Id=kvs-price-reference.service", "Id=kvs-price-other.service"),
     "reference: no run in rounds [1]"),
    ("price", "a run timed backwards", "price", "price",
     replace_in("runs", "ExecMainStartTimestampMonotonic=", "ExecMainStartTimestampMonotonic=9"), "no run timed"),
    ("power-cut", "as recorded", "after-cut", "after-cut", None, None),
    ("power-cut", "fsck naming the device, not the label", "after-cut", "after-cut",
     replace_in("console.log", "kvsroot: clean,", "/dev/vdb: clean,"), None),
    ("power-cut", "a clean root whose journal had nothing to replay", "after-cut", "after-cut",
     replace_in("console.log", "kvsroot: recovering journal", ""), None),
    ("power-cut", "no fsck of the root", "after-cut", "after-cut",
     replace_in("console.log", "fsck.ext4 -a -C0 /dev/vdb", ""), "ran no fsck"),
    ("power-cut", "errors left on the root", "after-cut", "after-cut",
     replace_in("console.log", "kvsroot: clean,", "kvsroot: contains a file system with errors,"),
     "not leave the root file system clean"),
    ("power-cut", "the file written afresh: the cut lost it", "after-cut", "after-cut",
     journal(set_field(0, "MESSAGE", "Writing /etc/kestrune/video.conf")), "record 0"),
    ("power-cut", "the file empty after the cut", "after-cut", "after-cut", empty("video.conf"),
     "video.conf bytes differ"),
    ("power-cut", "a temporary file left by the cut", "after-cut", "after-cut",
     append_to("etc-kestrune.list", "video.conf.Q7T1ZB\n"), "entries of /etc/kestrune"),
    ("power-cut", "the unit failed", "after-cut", "after-cut",
     replace_in("unit", "Result=success", "Result=exit-code"), "unit Result"),
    # This release installed over the previous one on the running device,
    # its unit enabled and still active from the boot's run.
    ("upgrade", "as recorded", "upgraded", "upgraded", None, None),
    ("upgrade", "the unit restarted by the upgrade", "upgraded", "upgraded",
     both(replace_in("unit", "InvocationID=90d7", "InvocationID=7777"),
          unit_journal(new_record(0, MESSAGE="Starting kestrune-video-sync.service..."))),
     "unit InvocationID across"),
    ("upgrade", "the unit stopped by the upgrade", "upgraded", "upgraded",
     replace_in("unit", "ActiveState=active", "ActiveState=inactive"), "unit ActiveState across"),
    ("upgrade", "the command run during the upgrade", "upgraded", "upgraded",
     journal(new_record(LAST, MESSAGE="/etc/kestrune/video.conf is in sync")), "the command's records during"),
    ("upgrade", "systemd not reloaded", "upgraded", "upgraded",
     replace_in("unit", "NeedDaemonReload=no", "NeedDaemonReload=yes"), "NeedDaemonReload"),
    ("upgrade", "the old unit file left in place", "upgraded", "upgraded", copy_from("previous", "unit-file"),
     "not the package's"),
    ("upgrade", "the unit disabled by the upgrade", "upgraded", "upgraded",
     replace_in("unit", "UnitFileState=enabled", "UnitFileState=disabled"), "UnitFileState across the upgrade"),
    ("upgrade", "the enablement link lost", "upgraded", "upgraded",
     replace_in("multi-user", " kestrune-video-sync.service", ""), "multi-user.target wants the unit"),
    ("upgrade", "something systemd-analyze verify found", "upgraded", "upgraded",
     replace_in("verify", "status=0", "kestrune-video-sync.service:9: Unknown key name 'Foo'.\nstatus=0"),
     "what systemd-analyze verify found"),
    ("upgrade", "apt-get failed", "upgraded", "upgraded", replace_in("apt-status", "status=0", "status=100"),
     "apt-get's exit status"),
    ("upgrade", "video.conf rewritten by the upgrade", "upgraded", "upgraded",
     replace_in("video.conf.stat", "inode=", "inode=9"), "video.conf inode"),
    ("upgrade", "no older release before it", "upgraded", "upgraded",
     in_label("previous", replace_in("package", "version=1.0.1", "version=1.0.2")), "not an older release"),
    ("upgrade", "as recorded", "in-sync", "after-upgrade", None, None),
    ("upgrade", "the old unit at the boot after", "in-sync", "after-upgrade", copy_from("previous", "unit-file"),
     "the unit file that ran is not the package's"),
    ("upgrade", "the old release still installed", "in-sync", "after-upgrade",
     replace_in("package", "version=1.0.2", "version=1.0.1"), "the installed version"),
    # Then, on the running device: installed over itself, removed, installed
    # again with its unit stopped (so that a start would show), purged.
    ("upgrade", "as recorded", "reinstalled", "reinstalled", None, None),
    ("upgrade", "the unit restarted by the install over itself", "reinstalled", "reinstalled",
     replace_in("unit", "InvocationID=0839", "InvocationID=7777"), "unit InvocationID across"),
    ("upgrade", "the unit disabled by the install over itself", "reinstalled", "reinstalled",
     replace_in("unit", "UnitFileState=enabled", "UnitFileState=disabled"), "UnitFileState across the upgrade"),
    ("upgrade", "as recorded", "removed", "removed", None, None),
    ("upgrade", "the unit stopped by the removal", "removed", "removed",
     replace_in("unit", "ActiveState=active", "ActiveState=inactive"), "unit ActiveState across"),
    ("upgrade", "the unit file left by the removal", "removed", "removed", copy_from("reinstalled", "unit-file"),
     "a unit file is left"),
    ("upgrade", "systemd not reloaded after the removal", "removed", "removed",
     replace_in("unit", "NeedDaemonReload=no", "NeedDaemonReload=yes"), "NeedDaemonReload"),
    ("upgrade", "video.conf removed with the package", "removed", "removed",
     both(write_to("video.conf.stat", "missing\n"), empty("etc-kestrune.list")), "video.conf missing"),
    ("upgrade", "as recorded", "installed", "installed", None, None),
    ("upgrade", "the unit started by the install", "installed", "installed",
     both(replace_in("unit", "ActiveState=inactive", "ActiveState=active"),
          replace_in("unit", "ExecMainStartTimestampMonotonic=23514415", "ExecMainStartTimestampMonotonic=61000000")),
     "the unit started during"),
    ("upgrade", "not enabled again after the removal", "installed", "installed",
     replace_in("unit", "UnitFileState=enabled", "UnitFileState=disabled"), "UnitFileState after the install"),
    ("upgrade", "systemd not reloaded after the install", "installed", "installed",
     replace_in("unit", "NeedDaemonReload=no", "NeedDaemonReload=yes"), "NeedDaemonReload"),
    ("upgrade", "as recorded", "purged", "purged", None, None),
    ("upgrade", "video.conf removed by the purge", "purged", "purged",
     both(write_to("video.conf.stat", "missing\n"), empty("etc-kestrune.list")), "video.conf missing"),
    ("upgrade", "the unit file left", "purged", "purged", copy_from("upgraded", "unit-file"), "a unit file is left"),
    ("upgrade", "systemd not reloaded after the purge", "purged", "purged",
     replace_in("unit", "LoadState=not-found", "LoadState=loaded"), "unit LoadState after the purge"),
    ("upgrade", "the enablement link left", "purged", "purged",
     replace_in("multi-user", "Wants=", "Wants=kestrune-video-sync.service "), "still wants the unit"),
    ("upgrade", "the unit started by the purge", "purged", "purged",
     replace_in("unit", "ActiveState=inactive", "ActiveState=active"), "unit ActiveState across"),
    # The administrator disabled and stopped the unit before the upgrade.
    ("upgrade-disabled", "as recorded", "upgraded", "upgraded", None, None),
    ("upgrade-disabled", "the unit enabled again by the upgrade", "upgraded", "upgraded",
     both(replace_in("unit", "UnitFileState=disabled", "UnitFileState=enabled"),
          replace_in("multi-user", "Wants=", "Wants=kestrune-video-sync.service ")),
     "UnitFileState across the upgrade"),
    ("upgrade-disabled", "the unit started by the upgrade", "upgraded", "upgraded",
     replace_in("unit", "ActiveState=inactive", "ActiveState=active"), "unit ActiveState across"),
    ("upgrade-disabled", "as recorded", "not-run", "after-upgrade", None, None),
    ("upgrade-disabled", "the command run at the boot after", "not-run", "after-upgrade",
     both(empty(JOURNAL), journal(lambda r: [{"MESSAGE": "/etc/kestrune/video.conf is in sync", "PRIORITY": "6"}])),
     "the command's records at this boot"),
    ("upgrade-disabled", "enabled at the boot after", "not-run", "after-upgrade",
     replace_in("unit", "UnitFileState=disabled", "UnitFileState=enabled"), "unit UnitFileState"),
]


class Checker(unittest.TestCase):
    def judge(self, fixture, check_name, label, mutate):
        with tempfile.TemporaryDirectory() as tmp:
            results = os.path.join(tmp, fixture)
            shutil.copytree(os.path.join(TESTDATA, fixture), results)
            if mutate:
                mutate(os.path.join(results, label))
            options = dict(OPTIONS[fixture], table="@expected_settings.tsv")
            if (fixture, label) in PREVIOUS:
                options["previous"] = "@" + PREVIOUS[fixture, label]
            options.update(STATUS.get((fixture, label), {}))
            options = {k: os.path.join(results, v[1:]) if str(v).startswith("@") else v for k, v in options.items()}
            return check.run_check(check_name, os.path.join(results, label), check.Options(**options),
                                   out=io.StringIO())

    def test_cases(self):
        for fixture, case, check_name, label, mutate, wanted in CASES:
            with self.subTest(f"{fixture}: {check_name}: {case}"):
                result = self.judge(fixture, check_name, label, mutate)
                if wanted is None:
                    self.assertEqual(result.failures, [])
                else:
                    self.assertTrue(any(wanted in f for f in result.failures),
                                    f"no failure with {wanted!r} in {result.failures}")

    def test_every_check_has_a_recorded_boot_and_a_fault(self):
        # Read from CASES, which test_cases runs: a check without a
        # recorded boot that passes, or without a fault that fails it, is
        # judged on nothing real.
        recorded = {name for _, _, name, _, mutate, wanted in CASES if mutate is None and wanted is None}
        faulted = {name for _, _, name, _, _, wanted in CASES if wanted is not None}
        self.assertEqual(sorted(set(check.CHECKS) - recorded), [], "checks without a recorded boot as it is")
        self.assertEqual(sorted(set(check.CHECKS) - faulted), [], "checks without a faulted case")

    def test_a_check_that_raises_fails_and_says_where(self):
        # in-sync without --previous: the judge itself fails (a TypeError of
        # os.path.join), which is the check's failure, not the run's end.
        out = io.StringIO()
        result = check.run_check("in-sync", os.path.join(FIXTURE, "second"),
                                 check.Options(table=os.path.join(FIXTURE, "expected_settings.tsv")), out=out)
        self.assertEqual(len(result.failures), 1, result.failures)
        self.assertRegex(result.failures[0], r"^the check raised TypeError: .* \(judge_run\.py:\d+ in entries\)$")
        self.assertTrue(out.getvalue().endswith("FAIL in-sync second\n"), out.getvalue())

    def test_expected_target_matches_a_real_write(self):
        # The bytes the checker computes from the layers and the settings
        # table are those the command wrote on the real boot.
        rows = recorded_rows("first-boots")
        with open(os.path.join(FIXTURE, "first", "video.conf"), "rb") as f:
            self.assertEqual(expected_run.target_bytes(rows), f.read())


class Facts(unittest.TestCase):
    """The shared settings table as every Python script reads it."""

    def test_a_row_that_does_not_read_is_an_error(self):
        with open(kvs_facts.SETTINGS_TSV, encoding="utf-8") as f:
            text = f.read()
        for case, broken in [("a column missing", text.replace("\tz-strength\tstring", "\tstring")),
                             ("spaces for a tab", text.replace("ZStrength\tz-strength", "ZStrength    z-strength")),
                             ("an unknown type", text.replace("\tstring\t10\t30", "\ttext\t10\t30"))]:
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                self.assertNotEqual(broken, text)
                path = os.path.join(tmp, "expected_settings.tsv")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(broken)
                with self.assertRaises(ValueError):
                    kvs_facts.settings(path)

    def test_generated_master_gives_every_setting_of_every_channel(self):
        # The large fresh runs boot on this master: read back as the command
        # reads it, each channel has every setting, with the table's value of
        # its parity (a substream's values are the second column).
        with tempfile.TemporaryDirectory() as tmp:
            defaults, overrides = os.path.join(tmp, "defaults.conf"), os.path.join(tmp, "overrides.conf")
            with open(defaults, "w", encoding="utf-8") as f:
                f.write(kvs_facts.master_text(3))
            open(overrides, "w").close()
            table = kvs_facts.settings()
            rows = expected_run.expected_values(defaults, overrides, table)
        common, channel = table
        self.assertEqual(len(rows), len(common) + 3 * len(channel))
        self.assertEqual(rows[0][4], "3")
        for i, (group, key, _, _, value) in enumerate(rows[len(common):]):
            setting = channel[i % len(channel)]
            self.assertEqual((group, key), (f"VideoChannel {i // len(channel)}", setting.master))
            self.assertEqual(value, setting.values[(i // len(channel)) % 2], f"{group} {key}")


if __name__ == "__main__":
    unittest.main()
