#!/usr/bin/python3
"""The counts the documents state for their readers, against the settings
table (tests/support/expected_settings.tsv): README.md, the man page, the
unit's comment and the tests' READMEs say how many settings a run copies
and how many records a fresh run sends. A setting added to the table and
not to these fails here, naming the document and what it should say.

FilesPerFolder: README.md's table of the files per folder against the
files git tracks. It needs the git work tree, so it is a test of its own
(docs.files_per_folder), registered only where the source has one."""

import os
import re
import subprocess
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


FILE_TABLE = "Files per folder, as committed:"
FOLDER = re.compile(r"`([^`]+)/`")
# In a row's "what": `sub/` (N, ...), and within the parentheses "of them M
# ... `subsub/`", the files of sub/subsub/.
SUB_FOLDER = re.compile(r"`([^`/]+)/` \((\d+)([^)]*)\)")
OF_THEM = re.compile(r"of them (\d+)[^`]*`([^`/]+)/`")


def file_table(text):
    """README's files-per-folder table: a row's folder cell, the folders it
    names (none for "top") with the counts it states, and the counts of the
    sub-folders its "what" states, by path."""
    lines = text[text.index(FILE_TABLE):].splitlines()[1:]
    rows = []
    for line in lines:
        if not line.strip() and not rows:
            continue
        if not line.startswith("|"):
            break
        cell, files, what = [c.strip() for c in line.strip().strip("|").split("|")]
        if cell in ("folder", "---"):
            continue
        folders = FOLDER.findall(cell)
        counts = [int(n) for n in files.split(",")]
        if len(counts) != max(len(folders), 1):
            raise ValueError(f"row {cell}: {len(folders)} folders, counts {files}")
        subs = {}
        for sub, count, rest in SUB_FOLDER.findall(what):
            if len(folders) != 1:
                raise ValueError(f"row {cell}: sub-folder counts in a row of {len(folders)} folders")
            subs[f"{folders[0]}/{sub}"] = int(count)
            for deeper, name in OF_THEM.findall(rest):
                subs[f"{folders[0]}/{sub}/{name}"] = int(deeper)
        rows.append((cell, dict(zip(folders, counts)) if folders else {None: counts[0]}, subs))
    if not rows:
        raise ValueError(f"no table after '{FILE_TABLE}'")
    return rows


def tracked_files():
    """The files git tracks: those committed, and those added for the next
    commit, so that a change can be checked before it is committed."""
    result = subprocess.run(["git", "-C", TOP, "ls-files", "-z"], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"git ls-files in {TOP}: {result.stderr.strip()}")
    return [path for path in result.stdout.split("\0") if path]


class FilesPerFolder(unittest.TestCase):
    def test_each_count_is_the_trees(self):
        rows = file_table(read("README.md"))
        files = tracked_files()
        named = {folder for _, folders, _ in rows for folder in folders if folder}

        def under(folder):
            if folder is None:  # top: every file outside the folders the other rows name
                return sum(1 for path in files if path.split("/")[0] not in named)
            return sum(1 for path in files if path.startswith(folder + "/"))

        for cell, folders, subs in rows:
            for folder, said in {**folders, **subs}.items():
                where = f"`{folder}/`" if folder else "top"
                with self.subTest(f"{cell}: {where}"):
                    self.assertEqual(said, under(folder), f"README.md, files per folder, row {cell}: {where} "
                                                          f"says {said}, git has {under(folder)}")
            if subs:
                # A row that counts its sub-folders counts each one.
                folder = next(iter(folders))
                inside = [p[len(folder) + 1:] for p in files if p.startswith(folder + "/")]
                present = {f"{folder}/{p.split('/')[0]}" for p in inside if "/" in p}
                with self.subTest(f"{cell}: every sub-folder"):
                    self.assertEqual(sorted(present - set(subs)), [],
                                     f"README.md, files per folder, row {cell}: sub-folders it does not count")


if __name__ == "__main__":
    unittest.main()
