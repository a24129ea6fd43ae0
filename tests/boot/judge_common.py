"""What every judge of the boot suite reads in a snapshot the harness
recorded (its key=value files, stats, journal exports, the package's state
as dpkg has it) and the Result a check fills in. The checks are in
judge_run, judge_probe, judge_price and judge_package; check.py is their
table."""

import json
import os

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
import kvs_check
import kvs_facts

UNIT = kvs_facts.UNIT
IDENTIFIER = kvs_facts.IDENTIFIER
FACILITY_LOCAL4 = "20"
PRIORITY = {"warning": "4", "info": "6", "debug": "7"}

read, read_bytes = kvs_check.read, kvs_check.read_bytes
median = kvs_check.median


def key_values(path):
    values = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def stat_of(path):
    text = read(path).strip()
    return None if text == "missing" else key_values(path)


def journal(path):
    records = []
    if not os.path.exists(path):
        return records
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                records.append(json.loads(line))
    return records


def message(record):
    text = record.get("MESSAGE", "")
    if isinstance(text, list):  # journald hands out non-UTF-8 text as bytes
        text = bytes(text).decode("utf-8", "replace")
    return text


def package_state(d):
    """dpkg's "status" and "version" of the package in snapshot d; {} where
    dpkg knows no such package."""
    path = os.path.join(d, "package")
    return key_values(path) if os.path.exists(path) else {}


def wanted_by_multi_user(d):
    return UNIT in key_values(os.path.join(d, "multi-user")).get("Wants", "").split()


class Result(kvs_check.Checks):
    """One check of one snapshot: its failures, notes and figures, and how
    many records it judged."""

    def __init__(self, name, label):
        super().__init__()
        self.name, self.label = name, label
        self.records_checked = 0
