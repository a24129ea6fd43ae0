#!/usr/bin/python3 -B
"""The boot suite's judge: what kvs-boot-harness recorded in a booted
machine (a container or an emulated device), judged against exact
expectations. This file is the table of checks and how to call one; each
check, with what it requires, is in the module of what it judges: a run
and its records (judge_run), the sandbox probe (judge_probe), the price of
the sandbox (judge_price), the package's steps (judge_package).

    check.py CHECK DIR [--OPTION VALUE...]   exit 0 when every check passed,
                                             1 if not; the options are the
                                             fields of Options

DIR is one "collect LABEL" directory of the harness. From Python: import
this file and call run_check(NAME, DIR, Options(...)); its Result holds the
figures. Shared by every machine of the suite: keep it stable.
"""

import argparse
import dataclasses
import os
import sys

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
import kvs_facts
import judge_common
import judge_package
import judge_price
import judge_probe
import judge_run

# The checks by name; what each requires is its function's docstring.
CHECKS = {
    "fresh": judge_run.check_fresh,
    "in-sync": judge_run.check_in_sync,
    "updated": judge_run.check_updated,
    "missing-layer": judge_run.check_missing_layer,
    "target-dir-removed": judge_run.check_target_dir_removed,
    "kept": judge_run.check_kept,
    "monitor": judge_run.check_monitor,
    "overlap": judge_run.check_overlap,
    "timeout": judge_run.check_timeout,
    "timing": judge_run.check_timing,
    "count": judge_run.check_count,
    "price": judge_price.check_price,
    "probe": judge_probe.check_probe,
    "after-cut": judge_run.check_after_cut,
    "upgraded": judge_package.check_upgraded,
    "reinstalled": judge_package.check_reinstalled,
    "removed": judge_package.check_removed,
    "purged": judge_package.check_purged,
    "installed": judge_package.check_installed,
    "not-run": judge_run.check_not_run,
}


@dataclasses.dataclass
class Options:
    """What a check is judged against, besides the snapshot itself."""

    defaults: str = None  # the shipped defaults layer the guest had
    overrides: str = None  # the overrides layer the guest had
    previous: str = None  # the snapshot before, its own layers:
    previous_defaults: str = None
    previous_overrides: str = None
    layer: str = kvs_facts.OVERRIDES_LAYER  # the layer a missing-layer run lacked
    timeout: float = None  # the start timeout in force, in seconds
    console: str = None  # the serial console of the boot judged
    root_label: str = None  # the label of the machine's root file system
    machine: str = None  # the machine the results come from (amd64, armhf)
    package_version: str = None  # the version of the package under test
    unit_file: str = None  # the unit file the package under test ships
    monitor_status: int = None  # the status command's exit status wanted
    unit_result: str = None  # the unit's Result the status command must name
    table: str = kvs_facts.SETTINGS_TSV  # the settings table the boot was made with


def run_check(name, directory, options=None, out=sys.stdout):
    """Runs the check NAME on one snapshot; returns its Result (failures
    empty when it passed)."""
    options = options or Options()
    r = judge_common.Result(name, os.path.basename(os.path.normpath(directory)))
    try:
        CHECKS[name](r, directory, options, kvs_facts.settings(options.table))
    except (OSError, ValueError, KeyError) as e:
        r.failures.append(f"cannot judge: {e}")
    for note in r.notes:
        print(f"  {r.label}: {note}", file=out)
    for failure in r.failures:
        print(f"  {r.label}: FAIL {failure}", file=out)
    print(f"{'PASS' if not r.failures else 'FAIL'} {r.name} {r.label}", file=out)
    return r


def main(argv):
    """The command line for a person: each field of Options as an option."""
    p = argparse.ArgumentParser(description="Judge one boot suite result directory.")
    p.add_argument("check", choices=sorted(CHECKS))
    p.add_argument("dir")
    for field in dataclasses.fields(Options):
        p.add_argument("--" + field.name.replace("_", "-"), type=field.type if field.type in (float, int) else str,
                       default=field.default)
    a = vars(p.parse_args(argv))
    name, directory = a.pop("check"), a.pop("dir")
    return 0 if not run_check(name, directory, Options(**a)).failures else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
