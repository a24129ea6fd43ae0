#!/usr/bin/python3
"""Tests of bench/report.py: the judging of the targets and the tables."""

import os
import sys
import unittest

# No byte-code files in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402

PROGRAMS = ["f_noop", "f_glib", "f_parse", "f_typed", "command"]
STATES = ["in-sync", "changed", "fresh"]


def raw_figures(sizes, instructions, syscalls=None, needed=None):
    """Raw figures as kvs-bench writes them. instructions maps a program to
    its count; every other figure is the same for all programs."""
    figures = []
    for n in sizes:
        for state in STATES:
            for program in PROGRAMS:
                figures.append({
                    "channels": n, "state": state, "program": program,
                    "instructions": instructions[program],
                    "wall_ns": [1000000, 3000000, 2000000], "rss_kb": [3000, 3100],
                    "syscalls": dict(syscalls or {"read": 4}) if program == "command" else {"read": 4},
                    "syscalls_total": 10, "files_created": 0,
                })
    return {"runs": 3, "sizes": sizes, "states": STATES, "programs": PROGRAMS,
            "needed": needed or ["libglib-2.0.so.0", "libc.so.6"], "figures": figures}


def results(raw):
    """The targets table's rows by their first column."""
    rows, _ = report.judge(report.Figures(raw), raw)
    return {row[0]: row for row in rows}


INSTRUCTIONS_64 = "in sync, 64 channels: instructions × f_parse"


class Judge(unittest.TestCase):
    def test_instruction_ratio_against_its_limit(self):
        # limit 1.18 at 64 channels in sync: f_parse 1000
        for command, result in [(1180, "met"), (1181, "MISSED"), (900, "met")]:
            with self.subTest(command=command):
                raw = raw_figures([64], {"f_noop": 1, "f_glib": 10, "f_parse": 1000,
                                         "f_typed": 1100, "command": command})
                row = results(raw)[INSTRUCTIONS_64]
                self.assertEqual(row[1], f"{command / 1000:.3f} (f_typed 1.100)")
                self.assertEqual(row[2:], ["≤ 1.18", result])

    def test_a_size_not_run_is_not_measured(self):
        raw = raw_figures([64], {"f_noop": 1, "f_glib": 10, "f_parse": 1000, "f_typed": 1100,
                                 "command": 1100})
        rows = results(raw)
        for what in ["in sync, 2 channels: instructions × f_parse",
                     "in sync, 2 channels: median wall time × f_glib",
                     "fresh: instructions at 1024 channels / at 64 (linear: 16)",
                     "fresh, 1024 channels: peak RSS × f_parse"]:
            with self.subTest(what=what):
                self.assertEqual(rows[what][1], "-")
                self.assertEqual(rows[what][3], "not measured")

    def test_a_write_or_a_created_file_in_sync_misses(self):
        base = {"f_noop": 1, "f_glib": 10, "f_parse": 1000, "f_typed": 1100, "command": 1100}
        what = "in sync: write, rename, fsync, fdatasync calls; files created"
        for syscalls, figure, result in [({"read": 4}, "0; 0", "met"),
                                         ({"read": 4, "renameat2": 1, "fdatasync": 2}, "3; 0",
                                          "MISSED")]:
            with self.subTest(syscalls=syscalls):
                row = results(raw_figures([64], base, syscalls=syscalls))[what]
                self.assertEqual(row[1:], [figure, "0; 0", result])
        raw = raw_figures([64], base)
        raw["figures"][4]["files_created"] = 1  # 64 channels, in sync, command
        self.assertEqual(results(raw)[what][1:], ["0; 1", "0; 0", "MISSED"])

    def test_needed_entries_are_exactly_glib_and_libc(self):
        base = {"f_noop": 1, "f_glib": 10, "f_parse": 1000, "f_typed": 1100, "command": 1100}
        what = "NEEDED entries of the installed binary"
        for needed, result in [(["libc.so.6", "libglib-2.0.so.0"], "met"),
                               (["libglib-2.0.so.0", "libc.so.6", "libgcc_s.so.1"], "MISSED"),
                               (["libglib-2.0.so.0"], "MISSED")]:
            with self.subTest(needed=needed):
                row = results(raw_figures([64], base, needed=needed))[what]
                self.assertEqual(row[2:], ["libglib-2.0, libc", result])

    def test_figures_for_the_test_runner(self):
        raw = raw_figures([64], {"f_noop": 1, "f_glib": 10, "f_parse": 1000, "f_typed": 1277,
                                 "command": 1282})
        _, lines = report.judge(report.Figures(raw), raw)
        self.assertEqual(lines, [
            ("bench 64ch in-sync instructions x f_parse", "1.282 (f_typed 1.277, target <= 1.18)"),
            ("bench 64ch fresh instructions x f_parse", "1.282 (f_typed 1.277, target <= 4.90)"),
            ("bench in-sync write/rename/fsync/fdatasync calls, files created", "0, 0"),
        ])


class Tables(unittest.TestCase):
    def test_columns_are_padded_by_characters_not_bytes(self):
        table = report.Table(["n", "× f_parse"])
        table.add(["1024", "1.000"])
        self.assertEqual(table.text("rl"),
                         "|    n | × f_parse |\n"
                         "| ---: | --------- |\n"
                         "| 1024 | 1.000     |\n")

    def test_measurements_row(self):
        raw = raw_figures([2], {"f_noop": 17663, "f_glib": 340818, "f_parse": 881869,
                                "f_typed": 1022271, "command": 1039609})
        text, _ = report.report(raw)
        row = next(line for line in text.splitlines() if "| command |" in line)
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        self.assertEqual(cells, ["2", "in sync", "command", "1,039,609", "1.179", "2000", "1000",
                                 "3000", "1.00", "3100", "1.00", "10"])


if __name__ == "__main__":
    unittest.main()
