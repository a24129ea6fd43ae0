#!/usr/bin/python3
"""The package build's guard (tools/e2e-passed) on ctest logs of each kind:
only a log in which every end-to-end test ran and passed is let through, or
was skipped for an owner that the user namespace's map, as the test read it,
lacks."""

import os
import subprocess
import sys
import tempfile
import unittest

GUARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/e2e-passed")


def result(number, name, status):
    return f"{number}/9 Test #{number}: {name} {'.' * 20}   {status}    0.02 sec"


def started(number, name):
    return f"      Start {number}: {name}"


def skipped(name, reason):
    """debian/rules' line for a skipped test."""
    return f"Skipped {name}: {reason}"


def unmapped(map_text, kind="uid"):
    return f"{kind} 1000 is not mapped in this user namespace (/proc/self/{kind}_map: {map_text})"


FRESH = "e2e.EndToEnd.FreshTargetIsWritten"
ARGV = "e2e.Argv/StartedAs.Logs/no_argv  # GetParam() = no_argv"
ARGV_NAME = "e2e.Argv/StartedAs.Logs/no_argv"
UNIT = "unit.Loader.Merges"

def argv_skipped(*said):
    """A log in which FRESH passed and ARGV skipped, with what it said of the skip."""
    return [started(1, FRESH), result(1, FRESH, "Passed"), started(2, ARGV),
            result(2, ARGV, "***Skipped"), *said]


# name, log lines, expected names (None: the ones the log started), exit status, what it says
CASES = [
    ("all passed", [started(1, FRESH), result(1, FRESH, "Passed"), started(2, ARGV),
                    result(2, ARGV, "Passed"), result(3, UNIT, "Passed")],
     None, 0, "2 of 2 end-to-end tests passed"),
    ("one skipped", argv_skipped(),
     None, 1, f"FAIL: {ARGV_NAME}: ***Skipped (no reason in the log)"),
    # A skip for an owner the build's user namespace does not map: only with
    # that reason, and a map that really lacks the owner.
    ("skipped for an unmapped owner",
     argv_skipped(skipped(ARGV_NAME, unmapped("0 0 1"))),
     None, 0, f"1 of 2 end-to-end tests passed, 1 skipped: {unmapped('0 0 1')}"),
    ("skipped for an unmapped group, the map ending just below it",
     argv_skipped(skipped(ARGV_NAME, unmapped("0 0 1; 1 100000 999", "gid"))),
     None, 0, "1 skipped: gid 1000"),
    ("skipped as unmapped, but the map holds the owner",
     argv_skipped(skipped(ARGV_NAME, unmapped("0 0 1; 1 100000 1000"))),
     None, 1, f"FAIL: {ARGV_NAME}: ***Skipped ({unmapped('0 0 1; 1 100000 1000')}: "
              "but that map holds uid 1000)"),
    ("skipped as unmapped in a map that is not one",
     argv_skipped(skipped(ARGV_NAME, unmapped(""))),
     None, 1, f"FAIL: {ARGV_NAME}: ***Skipped ({unmapped('')}: not a map)"),
    ("skipped for another reason",
     argv_skipped(skipped(ARGV_NAME, "no mount namespace here: unshare")),
     None, 1, f"FAIL: {ARGV_NAME}: ***Skipped (no mount namespace here: unshare)"),
    ("the reason is another test's",
     argv_skipped(skipped(FRESH, unmapped("0 0 1"))),
     None, 1, f"FAIL: {ARGV_NAME}: ***Skipped (no reason in the log)"),
    ("every test skipped for an unmapped owner",
     [started(1, FRESH), result(1, FRESH, "***Skipped"), skipped(FRESH, unmapped("0 0 1"))],
     None, 1, "FAIL: no end-to-end test passed"),
    ("one failed", [started(1, FRESH), result(1, FRESH, "***Failed")], None, 1,
     f"FAIL: {FRESH}: ***Failed"),
    ("one listed but never started", [started(1, FRESH), result(1, FRESH, "Passed")],
     [FRESH, ARGV_NAME], 1, f"FAIL: {ARGV_NAME}: not run"),
    ("no end-to-end tests at all", [result(3, UNIT, "Passed")], None, 1,
     "FAIL: no end-to-end tests in the log"),
]


class Guard(unittest.TestCase):
    def test_logs(self):
        for name, lines, expected, status, says in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                log = os.path.join(work, "build.log")
                with open(log, "w", encoding="utf-8") as f:
                    f.write("\n".join(lines) + "\n")
                args = [GUARD, log]
                if expected is not None:
                    listed = os.path.join(work, "listed")
                    with open(listed, "w", encoding="utf-8") as f:
                        f.write("".join(f"  Test #{i}: {n}\n" for i, n in enumerate(expected, 1)))
                    args.append(listed)
                run = subprocess.run(args, capture_output=True, text=True, check=False)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertIn(says, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
