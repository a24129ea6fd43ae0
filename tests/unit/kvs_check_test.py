#!/usr/bin/python3
"""The unit-file reader every Python check uses, against systemd's syntax:
a key given again adds to it, an empty assignment resets it, a backslash
continues a line (comment lines within are skipped), "#" and ";" lines are
comments, sections keep their keys apart, and a "-" path is optional."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import kvs_check  # noqa: E402

UNIT = """\
[Unit]
Description=the job
After=a.target

[Service]
# a comment
; another one
After=not the unit's
BindPaths=/one
BindPaths=-/two:/three
SystemCallFilter=@basic-io @file-system
SystemCallFilter=
SystemCallFilter=@sync \\
# skipped within a continuation
    madvise \\
    mremap
TimeoutStartSec=10s
TimeoutStartSec=30s
Environment=A=1 B=2
"""


class UnitFile(unittest.TestCase):
    def test_values_in_force(self):
        unit = kvs_check.UnitFile(UNIT)
        # (what, got, want)
        cases = [
            ("a repeated key adds to the list", unit.values("BindPaths"), ["/one", "-/two:/three"]),
            ("an empty assignment resets it; continuations are joined",
             unit.words("SystemCallFilter"), [["@sync", "madvise", "mremap"]]),
            ("a key that takes one value: the last", unit.value("TimeoutStartSec"), "30s"),
            ("a key never given", unit.value("RootDirectory", default="none"), "none"),
            ("the same key in another section", unit.values("After", "Unit"), ["a.target"]),
            ("only the first '=' splits", unit.value("Environment"), "A=1 B=2"),
            ("keys in order, each once", unit.keys("Unit"), ["Description", "After"]),
            ("a '-' path", kvs_check.optional("-/two:/three"), ("/two:/three", True)),
            ("a plain path", kvs_check.optional("/one"), ("/one", False)),
        ]
        for what, got, want in cases:
            with self.subTest(what):
                self.assertEqual(got, want)

    def test_each_assignment_keeps_its_lines(self):
        # The boot suite's price variants drop a setting by its lines: a
        # continued one with every line it took.
        unit = kvs_check.UnitFile(UNIT)
        last = [a for a in unit.assignments if a.key == "SystemCallFilter"][-1]
        self.assertEqual(last.lines, UNIT.splitlines()[12:16])


if __name__ == "__main__":
    unittest.main()
