#!/usr/bin/python3
"""Turns the raw figures of kvs-bench into the benchmark's results.

    bench/report.py --raw FILE --results FILE [--about FILE] [--figures FILE]

Prints the tables (measurements, system calls by kind, targets) and writes
them to --results, after the text of --about. Appends the figures of the test
runner ("name: value" lines) to --figures. A missed target shows in the table and is not
an error; figures that cannot be read are.
"""

import argparse
import json
import os
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
import kvs_check  # noqa: E402
import kvs_facts  # noqa: E402

STATE_NAMES = {"in-sync": "in sync", "changed": "one changed", "fresh": "fresh"}

# The targets, in the order of the table. Each is
#   ("instructions", channels, state, limit): command / f_parse, instructions
#   ("wall", channels, state, limit): command / f_glib, median wall time
#   ("scaling", state, limit): command's instructions at 1024 channels / at 64
#   ("rss", channels, state, limit): command / f_parse, peak RSS
#   ("no writes",): in sync, no write, rename or flush and no file created
#   ("needed", libraries): the NEEDED entries of the installed binary
TARGETS = [
    ("instructions", 2, "in-sync", 1.18),
    ("instructions", 64, "in-sync", 1.18),
    ("instructions", 1024, "in-sync", 1.25),
    ("instructions", 64, "fresh", 4.9),
    ("instructions", 1024, "fresh", 5.5),
    ("wall", 2, "in-sync", 1.12),
    ("scaling", "in-sync", 16.8),
    ("scaling", "changed", 16.8),
    ("scaling", "fresh", 16.8),
    ("rss", 1024, "in-sync", 1.5),
    ("rss", 1024, "changed", 1.5),
    ("rss", 1024, "fresh", 1.5),
    ("no writes",),
    ("needed", ["libglib-2.0.so.0", "libc.so.6"]),
]

# The system calls that write, replace or flush a file.
WRITING_CALLS = ["write", "writev", "pwrite64", "rename", "renameat", "renameat2", "fsync",
                 "fdatasync", "creat", "link", "linkat"]


def fixed(value, decimals):
    return f"{value:.{decimals}f}"


def grouped(value):
    return "{:,}".format(value)


def ratio(a, b):
    return a / b if b > 0 else 0


median = kvs_check.median


class Table:
    """A markdown table whose columns are padded, so that it reads as well
    printed as rendered. align holds one letter a column, 'l' or 'r'."""

    def __init__(self, header):
        self.rows = [header]

    def add(self, row):
        self.rows.append(row)

    def text(self, align):
        width = [3] * len(self.rows[0])
        for row in self.rows:
            for c, cell in enumerate(row):
                width[c] = max(width[c], len(cell))
        right = [c < len(align) and align[c] == "r" for c in range(len(width))]
        out = ""
        for r, row in enumerate(self.rows):
            out += "|"
            for c, cell in enumerate(row):
                pad = " " * (width[c] - len(cell))
                out += " " + (pad + cell if right[c] else cell + pad) + " |"
            out += "\n"
            if r == 0:
                out += "|"
                for c, w in enumerate(width):
                    out += " " + "-" * (w - 1 if right[c] else w) + (":" if right[c] else "") + " |"
                out += "\n"
        return out


class Figures:
    def __init__(self, raw):
        self.raw = raw
        self.by_key = {(f["channels"], f["state"], f["program"]): f for f in raw["figures"]}

    def find(self, channels, state, program):
        return self.by_key.get((channels, state, program))


def wall_us(f):
    return [ns / 1000.0 for ns in f["wall_ns"]]


def judge(figures, raw):
    """The rows of the targets table, and the figures for the test runner as
    (name, value) pairs."""
    rows, lines = [], []

    def target(what, figure, limit, measured, met):
        rows.append([what, figure, limit, "not measured" if not measured else "met" if met else "MISSED"])

    def instructions_ratio(n, state, program, floor):
        a, b = figures.find(n, state, program), figures.find(n, state, floor)
        return ratio(a["instructions"], b["instructions"]) if a and b else -1.0

    for kind, *args in TARGETS:
        if kind == "instructions":
            n, state, limit = args
            r = instructions_ratio(n, state, "command", "f_parse")
            typed = instructions_ratio(n, state, "f_typed", "f_parse")
            target(f"{STATE_NAMES[state]}, {n} channels: instructions × f_parse",
                   "-" if r < 0 else fixed(r, 3) + " (f_typed " + fixed(typed, 3) + ")",
                   "≤ " + fixed(limit, 2), r >= 0, 0 <= r <= limit)
            if r >= 0:
                lines.append((f"bench {n}ch {state} instructions x f_parse",
                              f"{fixed(r, 3)} (f_typed {fixed(typed, 3)}, target <= {fixed(limit, 2)})"))
        elif kind == "wall":
            n, state, limit = args
            c, g = figures.find(n, state, "command"), figures.find(n, state, "f_glib")
            r = ratio(median(wall_us(c)), median(wall_us(g))) if c and g else -1
            target(f"{STATE_NAMES[state]}, {n} channels: median wall time × f_glib",
                   "-" if r < 0 else fixed(r, 3), "≤ " + fixed(limit, 2), r >= 0, 0 <= r <= limit)
            if r >= 0:
                lines.append((f"bench {n}ch {state} wall x f_glib", f"{fixed(r, 3)} (target <= {fixed(limit, 2)})"))
        elif kind == "scaling":
            state, limit = args
            big, small = figures.find(1024, state, "command"), figures.find(64, state, "command")
            pbig, psmall = figures.find(1024, state, "f_parse"), figures.find(64, state, "f_parse")
            r = ratio(big["instructions"], small["instructions"]) if big and small else -1
            p = ratio(pbig["instructions"], psmall["instructions"]) if pbig and psmall else -1
            target(STATE_NAMES[state] + ": instructions at 1024 channels / at 64 (linear: 16)",
                   "-" if r < 0 else fixed(r, 2) + " (f_parse " + fixed(p, 2) + ")",
                   "≤ " + fixed(limit, 2), r >= 0, 0 <= r <= limit)
        elif kind == "rss":
            n, state, limit = args
            c, p = figures.find(n, state, "command"), figures.find(n, state, "f_parse")
            r = ratio(max(c["rss_kb"]), max(p["rss_kb"])) if c and p else -1
            target(f"{STATE_NAMES[state]}, {n} channels: peak RSS × f_parse",
                   "-" if r < 0 else fixed(r, 3), "≤ " + fixed(limit, 2), r >= 0, 0 <= r <= limit)
        elif kind == "no writes":
            writes = created = 0
            measured = False
            for n in raw["sizes"]:
                c = figures.find(n, "in-sync", "command")
                if c:
                    measured = True
                    created += c["files_created"]
                    writes += sum(c["syscalls"].get(call, 0) for call in WRITING_CALLS)
            target("in sync: write, rename, fsync, fdatasync calls; files created",
                   f"{writes}; {created}", "0; 0", measured,
                   measured and writes == 0 and created == 0)
            lines.append(("bench in-sync write/rename/fsync/fdatasync calls, files created", f"{writes}, {created}"))
        elif kind == "needed":
            (libraries,) = args
            needed = raw["needed"]
            target("NEEDED entries of the installed binary", ", ".join(needed),
                   ", ".join(name.split(".so")[0] for name in libraries), True,
                   sorted(needed) == sorted(libraries))
        else:
            raise ValueError("unknown target " + kind)
    return rows, lines


def report(raw):
    figures = Figures(raw)
    main = Table(["channels", "state", "program", "instructions", "× f_parse", "wall median µs",
                  "min µs", "max µs", "× f_glib", "peak RSS KiB", "× f_parse", "system calls"])
    kinds = Table(["channels", "state", "program", "files created", "system calls by kind"])
    for n in raw["sizes"]:
        for state in raw["states"]:
            parse = figures.find(n, state, "f_parse")
            glib = figures.find(n, state, "f_glib")
            parse_rss = max(parse["rss_kb"])
            for program in raw["programs"]:
                f = figures.find(n, state, program)
                wall, rss = wall_us(f), max(f["rss_kb"])
                main.add([str(n), STATE_NAMES[state], program, grouped(f["instructions"]),
                          fixed(ratio(f["instructions"], parse["instructions"]), 3),
                          fixed(median(wall), 0), fixed(min(wall), 0), fixed(max(wall), 0),
                          fixed(ratio(median(wall), median(wall_us(glib))), 2),
                          str(rss), fixed(ratio(rss, parse_rss), 2), str(f["syscalls_total"])])
                kinds.add([str(n), STATE_NAMES[state], program, str(f["files_created"]),
                           ", ".join(f"{name} {calls}"
                                     for name, calls in sorted(f["syscalls"].items()))])

    rows, lines = judge(figures, raw)
    goals = Table(["target", "figure", "limit", "result"])
    for row in rows:
        goals.add(row)
    text = ("## Measurements\n\n"
            f"Wall time over {raw['runs']} runs of each program, taking turns; peak RSS is the largest of "
            "those runs.\n\n")
    text += main.text("rllrrrrrrrrr")
    text += "\n## System calls by kind (strace -C)\n\n"
    text += kinds.text("rllrl")
    text += "\n## Targets\n\n"
    text += goals.text("llll")
    return text, lines


def main():
    parser = argparse.ArgumentParser(description="Turns the raw figures of kvs-bench into tables.")
    parser.add_argument("--raw", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--about")
    parser.add_argument("--figures")
    args = parser.parse_args()

    try:
        with open(args.raw, encoding="utf-8") as f:
            raw = json.load(f)
        tables, lines = report(raw)
    except (OSError, ValueError, KeyError, TypeError) as e:
        sys.exit(f"bench/report.py: cannot read the figures of {args.raw}: {e}")
    head = ""
    if args.about:
        with open(args.about, encoding="utf-8") as f:
            head = f.read() + "\n"
    sys.stdout.write(tables)
    with open(args.results, "w", encoding="utf-8") as f:
        f.write(head + tables)
    if args.figures:
        for name, value in lines:
            kvs_facts.figure(name, value, args.figures)


if __name__ == "__main__":
    main()
