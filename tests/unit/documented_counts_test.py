#!/usr/bin/python3
"""The counts the documents state for their readers, against the settings
table (tests/support/expected_settings.tsv): README.md, the man page, the
unit's comment and the tests' READMEs say how many settings a run copies
and how many records a fresh run sends. A setting added to the table and
not to these fails here, naming the document and what it should say."""

import os
import re
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
import kvs_facts  # noqa: E402

COMMON, CHANNEL = kvs_facts.settings()


def read(name):
    with open(os.path.join(TOP, name), encoding="utf-8") as f:
        return f.read()


def unit_comments():
    """The shipped unit's comments as one line of prose, and its settings."""
    text = read("packaging/kestrune-video-sync.service.in")
    prose = " ".join(line[1:].strip() for line in text.splitlines() if line.startswith("#"))
    settings = dict(re.findall(r"(?m)^(\w+)=(.*)$", text))
    return prose, settings


def debug_records(channels):
    return sum(1 for level, _ in kvs_facts.fresh_records(
        [(s.master, None) for s in COMMON + CHANNEL * channels]) if level == "debug")


def number(text):
    return int(text.replace(",", ""))


class DocumentedCounts(unittest.TestCase):
    def test_each_count_is_the_tables(self):
        prose, unit = unit_comments()
        burst = int(unit["LogRateLimitBurst"])
        per_channel = debug_records(1) - debug_records(0)
        # (document, what it says, the pattern that finds the count, the count)
        cases = [
            ("README.md", "the common settings copied", r"Copies (\d+) common settings", len(COMMON)),
            ("README.md", "the settings per channel", r"and (\d+) settings per video channel", len(CHANNEL)),
            ("README.md", "the debug lines per channel", r"\((\d+) debug lines a channel\)", len(CHANNEL)),
            ("doc/kestrune-video-sync.8", "the common settings", r"copies the (\d+) common settings", len(COMMON)),
            ("doc/kestrune-video-sync.8", "the channel settings", r"and the (\d+) channel settings", len(CHANNEL)),
            ("tests/README.md", "the table's settings", r"the hand-written table of the (\d+) settings",
             len(COMMON) + len(CHANNEL)),
            ("tests/boot/README.md", "the records at 64 channels", r"64 channels \(([\d,]+) records\)",
             kvs_facts.fresh_record_count(64)),
            ("tests/boot/README.md", "the records at 1024 channels", r"1024 channels \(([\d,]+) records\)",
             kvs_facts.fresh_record_count(1024)),
        ]
        unit_cases = [
            ("lines per channel", r"one line per setting: (\d+) per channel", len(CHANNEL)),
            ("lines besides", r"per channel and (\d+) more", kvs_facts.fresh_record_count(0)),
            ("lines at 1024 channels", r"more, ([\d,]+) at 1024 channels", kvs_facts.fresh_record_count(1024)),
            ("channels within the burst", r"a fresh run at up to (\d+) channels",
             (burst - debug_records(0)) // per_channel),
        ]
        for document, what, pattern, want in cases + [("the unit's comment",) + case for case in unit_cases]:
            with self.subTest(f"{document}: {what}"):
                text = prose if document == "the unit's comment" else read(document)
                found = [number(n) for n in re.findall(pattern, text)]
                self.assertTrue(found, f"{document} no longer says {what} ({pattern!r})")
                self.assertEqual(found, [want] * len(found), f"{document}: {what}")


if __name__ == "__main__":
    unittest.main()
