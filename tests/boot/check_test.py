#!/usr/bin/python3
"""The boot suite's checker against what two real boots recorded
(testdata/first-boots: a first boot of a fresh install on the sample layers,
then a second boot), trimmed to the fields it reads: it must pass them as
they are and fail each fault below, so that a boot that goes wrong cannot
pass for one that went right. Needs neither root nor a machine."""

import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import check  # noqa: E402

FIXTURE = os.path.join(HERE, "testdata", "first-boots")
JOURNAL = "journal-kestrune-video-sync.json"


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


LAST = -1
# (case, check, label judged, change to that label's results, failure wanted)
CASES = [
    ("as recorded", "fresh", "first", None, None),
    ("a record at the wrong priority", "fresh", "first", journal(set_field(0, "PRIORITY", "6")), "record 0"),
    ("a record at another facility", "fresh", "first", journal(set_field(5, "SYSLOG_FACILITY", "3")), "SYSLOG_FACILITY"),
    ("a record whose SYSLOG_PID is not its _PID", "fresh", "first",
     journal(set_field(3, "SYSLOG_PID", "32")), "SYSLOG_PID"),
    ("a record under another identifier", "fresh", "first",
     journal(set_field(2, "SYSLOG_IDENTIFIER", "kestrune")), "SYSLOG_IDENTIFIER"),
    ("two records in the wrong order", "fresh", "first", journal(swap(10, 11)), "record 10"),
    ("the directory's flush missing", "fresh", "first", journal(lambda r: r[:-1]), "75 records, want 76"),
    ("a warning after the flush", "fresh", "first",
     journal(extra(LAST, MESSAGE="Failed to close /etc/kestrune : Input/output error", PRIORITY="4")),
     "77 records, want 76"),
    ("a record of another process is not the run's", "fresh", "first",
     journal(extra(LAST, _PID="99", SYSLOG_PID="99", MESSAGE="stray")), None),
    ("the last record without a unit, as journald may leave it", "fresh", "first",
     journal(set_field(LAST, "_SYSTEMD_UNIT", None)), None),
    ("a record of another unit", "fresh", "first",
     journal(set_field(LAST, "_SYSTEMD_UNIT", "other.service")), "_SYSTEMD_UNIT"),
    ("a value not in the file", "fresh", "first",
     replace_in("video.conf", "resolution=1280x720", "resolution=640x360"), "video.conf bytes differ"),
    ("the file not readable by others", "fresh", "first", replace_in("video.conf.stat", "mode=644", "mode=600"),
     "video.conf mode"),
    ("the file not root's", "fresh", "first", replace_in("video.conf.stat", "uid=0", "uid=1000"), "video.conf owner"),
    ("a temporary file left behind", "fresh", "first", append_to("etc-kestrune.list", "video.conf.5SZ2X1\n"),
     "entries of /etc/kestrune"),
    ("the unit failed", "fresh", "first", replace_in("unit", "Result=success", "Result=exit-code"), "unit Result"),
    ("no start timeout in force", "fresh", "first",
     replace_in("unit", "TimeoutStartUSec=30s", "TimeoutStartUSec=infinity"), "TimeoutStartUSec"),
    ("no start timeout shipped", "fresh", "first", replace_in("unit-file", "TimeoutStartSec=30s", "# none"),
     "no TimeoutStartSec"),
    ("as recorded", "in-sync", "second", None, None),
    ("the file rewritten in place", "in-sync", "second",
     replace_in("video.conf.stat", "mtime=1798102089.", "mtime=1798102095."), "video.conf mtime"),
    ("the file replaced", "in-sync", "second", replace_in("video.conf.stat", "inode=", "inode=9"), "video.conf inode"),
    ("a write logged", "in-sync", "second",
     journal(set_field(0, "MESSAGE", "Writing /etc/kestrune/video.conf")), "record 0"),
]


class Checker(unittest.TestCase):
    def judge(self, check_name, label, mutate):
        with tempfile.TemporaryDirectory() as tmp:
            results = os.path.join(tmp, "results")
            shutil.copytree(FIXTURE, results)
            if mutate:
                mutate(os.path.join(results, label))
            args = [check_name, os.path.join(results, label),
                    "--defaults", os.path.join(results, "defaults.conf"),
                    "--overrides", os.path.join(results, "overrides.conf"),
                    "--previous", os.path.join(results, "first")]
            return check.run_check(args, out=io.StringIO())

    def test_cases(self):
        for case, check_name, label, mutate, wanted in CASES:
            with self.subTest(f"{check_name}: {case}"):
                result = self.judge(check_name, label, mutate)
                if wanted is None:
                    self.assertEqual(result.failures, [])
                else:
                    self.assertTrue(any(wanted in f for f in result.failures),
                                    f"no failure with {wanted!r} in {result.failures}")

    def test_expected_target_matches_a_real_write(self):
        # The bytes the checker computes from the layers and the settings
        # table are those the command wrote on the real boot.
        rows = check.expected_values(os.path.join(FIXTURE, "defaults.conf"),
                                     os.path.join(FIXTURE, "overrides.conf"), check.load_settings_table())
        with open(os.path.join(FIXTURE, "first", "video.conf"), "rb") as f:
            self.assertEqual(check.target_bytes(rows), f.read())

    def test_console_dump_round_trip(self):
        # What "kvs-boot-harness dump" writes to a serial console, with the
        # console's carriage returns and the boot's own lines around it.
        with tempfile.TemporaryDirectory() as tmp:
            tar = subprocess.run(["tar", "-C", FIXTURE, "-czf", "-", "."], check=True, capture_output=True).stdout
            encoded = subprocess.run(["base64"], input=tar, check=True, capture_output=True).stdout
            console = os.path.join(tmp, "console.log")
            with open(console, "wb") as f:
                f.write(b"[  OK  ] Reached target multi-user.target\r\nKVS-BOOT-RESULTS-BEGIN\r\n")
                f.write(encoded.replace(b"\n", b"\r\n"))
                f.write(b"KVS-BOOT-RESULTS-END\r\n[  OK  ] Stopped\r\n")
            out = os.path.join(tmp, "out")
            self.assertEqual(check.extract(console, out), 0)
            for name in ("first/video.conf", "second/" + JOURNAL):
                with open(os.path.join(FIXTURE, name), "rb") as a, open(os.path.join(out, name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), name)


if __name__ == "__main__":
    unittest.main()
