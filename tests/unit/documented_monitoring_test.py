#!/usr/bin/python3
"""The monitoring check kestrune-video-sync-status, run as installed (the
staged install's copy, $KVS_STATUS_COMMAND; by hand, the source's) against a
stand-in journalctl and systemctl first on PATH: for each state of the boot's
warnings and of the unit, its exit status, the summary and the lines after
it, and the arguments it gave both programs. README.md and the command's man
page point to it."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
import kvs_facts  # noqa: E402

STATUS = f"{kvs_facts.NAME}-status"
COMMAND = os.environ.get("KVS_STATUS_COMMAND") or os.path.join(TOP, "packaging", STATUS)
SUMMARY = f"{kvs_facts.NAME.upper()} "

# Each stand-in, journalctl or systemctl, records its arguments, one a line,
# in $KVS_ARGS/NAME.args, prints $KVS_JOURNALCTL_OUT (or $KVS_SYSTEMCTL_OUT)
# and exits $KVS_JOURNALCTL_STATUS (or $KVS_SYSTEMCTL_STATUS).
STAND_IN = """#!/bin/sh
printf '%s\\n' "$@" >"$KVS_ARGS/{name}.args"
printf '%s' "${var}_OUT"
exit "${var}_STATUS"
"""

WARNINGS = [
    f"Jan 02 23:39:24 device {kvs_facts.IDENTIFIER}[412]: Failed to load {kvs_facts.TARGET}: Permission denied",
    f"Jan 02 23:39:24 device {kvs_facts.IDENTIFIER}[412]: Failed to keep {kvs_facts.TARGET} as "
    f"{kvs_facts.KEPT_TARGET}: Is a directory",
]


def journal(lines):
    return "".join(line + "\n" for line in lines)


def unit(active, result="success", load="loaded", order=("Result", "LoadState", "ActiveState")):
    """systemctl show's lines, by default in the order systemd prints these
    three (the service's properties before the unit's), not the order the
    command asks for them."""
    values = {"ActiveState": active, "Result": result, "LoadState": load}
    return "".join(f"{key}={values[key]}\n" for key in order)


def unit_line(active, result="success", load="loaded"):
    return f"unit: ActiveState={active} Result={result} LoadState={load}"


ACTIVE = unit("active")
# (case, systemctl's output and status, journalctl's output and status, the
# exit status wanted, the summary after "KESTRUNE-VIDEO-SYNC ", the lines
# after it)
CASES = [
    ("ran, no warnings", ACTIVE, 0, "", 0,
     0, "OK - ran at this boot, no warnings", [unit_line("active")]),
    ("two warnings", ACTIVE, 0, journal(WARNINGS), 0,
     1, "WARNING - 2 warnings this boot", WARNINGS + [unit_line("active")]),
    ("one warning", ACTIVE, 0, journal(WARNINGS[:1]), 0,
     1, "WARNING - 1 warning this boot", WARNINGS[:1] + [unit_line("active")]),
    ("warnings without a final newline", ACTIVE, 0, journal(WARNINGS).rstrip("\n"), 0,
     1, "WARNING - 2 warnings this boot", WARNINGS + [unit_line("active")]),
    ("inactive, never failed", unit("inactive"), 0, "", 0,
     1, "WARNING - not run at this boot", [unit_line("inactive")]),
    ("inactive after a run that warned", unit("inactive"), 0, journal(WARNINGS), 0,
     1, "WARNING - 2 warnings this boot", WARNINGS + [unit_line("inactive")]),
    ("failed on the start timeout", unit("failed", "timeout"), 0, "", 0,
     2, "CRITICAL - unit failed (Result=timeout)", [unit_line("failed", "timeout")]),
    ("failed on the start limit", unit("failed", "start-limit-hit"), 0, "", 0,
     2, "CRITICAL - unit failed (Result=start-limit-hit)", [unit_line("failed", "start-limit-hit")]),
    ("failed on a signal, with warnings", unit("failed", "signal"), 0, journal(WARNINGS), 0,
     2, "CRITICAL - unit failed (Result=signal)", WARNINGS + [unit_line("failed", "signal")]),
    ("failed, the journal unreadable", unit("failed", "core-dump"), 0, "", 1,
     2, "CRITICAL - unit failed (Result=core-dump)",
     ["journal: cannot be read", unit_line("failed", "core-dump")]),
    ("failed, keys in the order asked", unit("failed", "timeout", order=("ActiveState", "Result", "LoadState")), 0,
     "", 0, 2, "CRITICAL - unit failed (Result=timeout)", [unit_line("failed", "timeout")]),
    ("failed, LoadState first", unit("failed", "exit-code", order=("LoadState", "ActiveState", "Result")), 0,
     "", 0, 2, "CRITICAL - unit failed (Result=exit-code)", [unit_line("failed", "exit-code")]),
    ("a run in progress", unit("activating"), 0, "", 0,
     3, "UNKNOWN - a run is in progress", [unit_line("activating")]),
    ("no unit file", unit("inactive", load="not-found"), 0, "", 0,
     3, "UNKNOWN - unit not found", [unit_line("inactive", load="not-found")]),
    ("masked", unit("inactive", load="masked"), 0, journal(WARNINGS), 0,
     3, "UNKNOWN - unit masked", WARNINGS + [unit_line("inactive", load="masked")]),
    ("the manager unreadable", "", 1, "", 0,
     3, "UNKNOWN - service manager cannot be read", ["unit: cannot be read"]),
    ("the journal unreadable, the unit active", ACTIVE, 0, "", 1,
     3, "UNKNOWN - journal cannot be read", ["journal: cannot be read", unit_line("active")]),
    ("the journal unreadable after some output", ACTIVE, 0, journal(WARNINGS[:1]), 1,
     3, "UNKNOWN - journal cannot be read", ["journal: cannot be read", unit_line("active")]),
    ("deactivating", unit("deactivating"), 0, "", 0,
     3, "UNKNOWN - unit deactivating (Result=success)", [unit_line("deactivating")]),
]


def pairs(args):
    return [args[i:i + 2] for i in range(len(args) - 1)]


def read(name):
    with open(os.path.join(TOP, name), encoding="utf-8") as f:
        return f.read()


def section(lines, heading, ends):
    """The lines after HEADING up to the first that starts with one of
    ENDS."""
    if heading not in lines:
        raise AssertionError(f"no {heading!r}")
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith(ends)), len(lines))
    return "\n".join(lines[start:end])


class StatusCommand(unittest.TestCase):
    def test_each_state(self):
        with tempfile.TemporaryDirectory(prefix="status.") as bin_dir:
            for name in ("journalctl", "systemctl"):
                path = os.path.join(bin_dir, name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(STAND_IN.format(name=name, var="KVS_" + name.upper()))
                os.chmod(path, 0o755)
            for case, unit_out, unit_status, journal_out, journal_status, want_status, want_summary, want_lines \
                    in CASES:
                with self.subTest(case):
                    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                               KVS_ARGS=bin_dir,
                               KVS_SYSTEMCTL_OUT=unit_out, KVS_SYSTEMCTL_STATUS=str(unit_status),
                               KVS_JOURNALCTL_OUT=journal_out, KVS_JOURNALCTL_STATUS=str(journal_status))
                    for name in ("journalctl", "systemctl"):
                        pathlib.Path(bin_dir, name + ".args").unlink(missing_ok=True)
                    result = subprocess.run([COMMAND], env=env, capture_output=True, text=True, timeout=10)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (want_status, "\n".join([SUMMARY + want_summary] + want_lines) + "\n", ""))
                    self.assert_arguments(bin_dir)

    def assert_arguments(self, bin_dir):
        def args(name):
            with open(os.path.join(bin_dir, name + ".args"), encoding="utf-8") as f:
                return f.read().splitlines()

        journalctl = args("journalctl")
        # The command's own records at warning or worse, of this boot, from
        # the system's journal; -q, or a quiet boot prints "-- No entries --".
        for flag in ("--system", "-b", "-q"):
            self.assertIn(flag, journalctl)
        for pair in (["-t", kvs_facts.IDENTIFIER], ["-p", "warning"]):
            self.assertIn(pair, pairs(journalctl))
        systemctl = args("systemctl")
        self.assertEqual(systemctl[:1], ["show"])
        self.assertIn(systemctl[-1], (kvs_facts.NAME, kvs_facts.UNIT))
        for key in ("ActiveState", "Result", "LoadState"):
            self.assertIn(["-p", key], pairs(systemctl))
        # Bare values come in systemd's order, whatever order was asked.
        for flag in ("-P", "--value"):
            self.assertNotIn(flag, systemctl)


class Documents(unittest.TestCase):
    def test_they_point_to_the_command(self):
        readme = read("README.md").splitlines()
        monitoring = section(readme, "### Monitoring", "#")
        self.assertIn(f"/usr/sbin/{STATUS}", monitoring, "README.md, ### Monitoring")
        self.assertIn(f"man 8 {STATUS}", monitoring, "README.md, ### Monitoring")
        check_step = next((line for line in readme if line.startswith("4. **Check**")), "")
        self.assertIn(f"`{STATUS}`", check_step, "README.md, Operating it, step 4")
        page = read(f"doc/{kvs_facts.NAME}.8").splitlines()
        self.assertIn(f".Xr {STATUS} 8", section(page, ".Ss Monitoring", (".Ss ", ".Sh ")).splitlines(),
                      f"doc/{kvs_facts.NAME}.8, .Ss Monitoring")
        self.assertIn(f".Xr {STATUS} 8", section(page, ".Sh SEE ALSO", ".Sh ").splitlines(),
                      f"doc/{kvs_facts.NAME}.8, SEE ALSO")


if __name__ == "__main__":
    unittest.main()
