#!/usr/bin/python3
"""The integrator's monitoring command as the documents give it. Its one home
is the man page: the first literal display of its "Monitoring" subsection,
one line, each backslash written as roff's \\e (the boot suite runs it from
there on booted machines). README.md shows a copy, which must be the same
line. Run against a stand-in journalctl, the line must also do what both
documents say of it: print the warnings and exit 1 when there are any, exit
0 when there are none, and 2 when the journal cannot be read."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
import kvs_facts  # noqa: E402

MAN_PAGE = "doc/kestrune-video-sync.8"


def read(name):
    with open(os.path.join(TOP, name), encoding="utf-8") as f:
        return f.read()


def man_page_command(page):
    """The first literal display under ".Ss Monitoring", up to the next
    section, as a shell reads it; an error names what is wrong with it."""
    lines = page.splitlines()
    if ".Ss Monitoring" not in lines:
        raise ValueError("no .Ss Monitoring")
    start = lines.index(".Ss Monitoring") + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith((".Ss ", ".Sh "))), len(lines))
    section = lines[start:end]
    display = next((i for i, line in enumerate(section) if line.startswith(".Bd -literal")), None)
    if display is None or ".Ed" not in section[display:]:
        raise ValueError("no literal display under .Ss Monitoring")
    body = section[display + 1:section.index(".Ed", display)]
    if len(body) != 1:
        raise ValueError(f"the display holds {len(body)} lines, not the command on one")
    others = sorted(set(re.findall(r"\\.?", body[0])) - {"\\e"})
    if others:
        raise ValueError(f"escapes other than \\e in the command, which a reader would not see as written: {others}")
    return body[0].replace("\\e", "\\")


def readme_monitoring_code(readme):
    """The code lines (indented by four spaces) of README's "### Monitoring"
    section, up to the next heading."""
    lines = readme.splitlines()
    if "### Monitoring" not in lines:
        raise ValueError("no ### Monitoring")
    start = lines.index("### Monitoring") + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("#")), len(lines))
    return [line[4:] for line in lines[start:end] if line.startswith("    ") and line.strip()]


class MonitoringCommand(unittest.TestCase):
    def setUp(self):
        try:
            self.command, problem = man_page_command(read(MAN_PAGE)), None
        except ValueError as e:
            problem = e
        if problem:
            self.fail(f"{MAN_PAGE}: {problem}")

    def test_readme_shows_the_man_pages_line(self):
        readme = read("README.md")
        try:
            code, problem = readme_monitoring_code(readme), None
        except ValueError as e:
            code, problem = None, e
        if problem:
            self.fail(f"README.md: {problem}")
        self.assertEqual(code, [self.command], "README.md's Monitoring section shows another command")
        # A copy elsewhere in README (the operating steps, say) that has
        # drifted from the man page's.
        for line in readme.splitlines():
            if "journalctl" in line and "-p warning" in line:
                self.assertEqual(line.strip(), self.command, "a README.md line differs from the man page's command")

    def test_exit_status_and_output(self):
        warnings = (f"Jan 02 23:39:24 device {kvs_facts.IDENTIFIER}[412]: Failed to load {kvs_facts.TARGET}: "
                    "Permission denied\n"
                    f"Jan 02 23:39:24 device {kvs_facts.IDENTIFIER}[412]: Failed to keep {kvs_facts.TARGET} as "
                    f"{kvs_facts.KEPT_TARGET}: Is a directory\n")
        # (case, what journalctl prints, its exit status, the command's
        # exit status, what the command prints). journalctl exits 0 whether
        # anything matched or not.
        cases = [
            ("no warnings", "", 0, 0, ""),
            ("warnings", warnings, 0, 1, warnings),
            ("warnings, no final newline", warnings.rstrip("\n"), 0, 1, warnings),
            ("journal unreadable", "", 1, 2, ""),
            ("journal unreadable after some output", warnings, 1, 2, ""),
        ]
        with tempfile.TemporaryDirectory(prefix="monitoring.") as bin_dir:
            journalctl = os.path.join(bin_dir, "journalctl")
            with open(journalctl, "w", encoding="utf-8") as f:
                f.write('#!/bin/sh\nprintf "%s\\n" "$*" >"$KVS_ARGS"\nprintf "%s" "$KVS_OUT"\n'
                        'exit "$KVS_STATUS"\n')
            os.chmod(journalctl, 0o755)
            args_file = os.path.join(bin_dir, "args")
            for case, out, status, want_status, want_out in cases:
                with self.subTest(case):
                    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                               KVS_OUT=out, KVS_STATUS=str(status), KVS_ARGS=args_file)
                    result = subprocess.run(self.command, shell=True, env=env, capture_output=True, text=True,
                                            timeout=10)
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (want_status, want_out, ""))
                    with open(args_file, encoding="utf-8") as f:
                        args = f.read().split()
                    # The records of the name the command logs under.
                    self.assertIn(["-t", kvs_facts.IDENTIFIER], [args[i:i + 2] for i in range(len(args) - 1)])


if __name__ == "__main__":
    unittest.main()
