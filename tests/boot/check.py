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
import traceback

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
import kvs_facts
import judge_common
import judge_package
import judge_price
import judge_probe
import judge_run

@dataclasses.dataclass(frozen=True)
class Judge:
    """A check: its function (what it requires is its docstring), and the
    fields of a row of scenarios.py (its Check) that the function reads:
    those it needs, without which it cannot judge, and those it may take.
    boot.scenarios refuses a row that lacks one it needs or gives one it
    does not read."""

    function: object
    needs: frozenset = frozenset()
    may: frozenset = frozenset()


def judge(function, needs="", may=""):
    return Judge(function, frozenset(needs.split()), frozenset(may.split()))


# The checks by name. The fields of a row: layers, previous, previous_layers,
# layer, timeout, console, package, status, result (scenarios.Check).
CHECKS = {
    "fresh": judge(judge_run.check_fresh, "layers"),
    "in-sync": judge(judge_run.check_in_sync, "previous", may="package"),
    "updated": judge(judge_run.check_updated, "layers previous previous_layers"),
    "missing-layer": judge(judge_run.check_missing_layer, "previous", may="layer"),
    "target-dir-removed": judge(judge_run.check_target_dir_removed, "layers"),
    "kept": judge(judge_run.check_kept, "layers previous"),
    "monitor": judge(judge_run.check_monitor, "status", may="result"),
    "overlap": judge(judge_run.check_overlap, "layers previous"),
    "timeout": judge(judge_run.check_timeout, "previous timeout"),
    "timing": judge(judge_run.check_timing),
    "count": judge(judge_run.check_count, "layers"),
    "price": judge(judge_price.check_price),
    "probe": judge(judge_probe.check_probe),
    "after-cut": judge(judge_run.check_after_cut, "layers console"),
    "upgraded": judge(judge_package.check_upgraded, "previous package"),
    "reinstalled": judge(judge_package.check_reinstalled, "previous package"),
    "removed": judge(judge_package.check_removed, "previous"),
    "purged": judge(judge_package.check_purged, "previous"),
    "installed": judge(judge_package.check_installed, "previous package"),
    "not-run": judge(judge_run.check_not_run, "previous"),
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
    empty when it passed). A check that raises fails, with the exception,
    and where it was raised: the run goes on to judge the others."""
    options = options or Options()
    r = judge_common.Result(name, os.path.basename(os.path.normpath(directory)))
    try:
        CHECKS[name].function(r, directory, options, kvs_facts.settings(options.table))
    except (OSError, ValueError, KeyError) as e:
        r.failures.append(f"cannot judge: {e}")
    except Exception as e:  # noqa: BLE001: a fault of the judge is the check's failure, not the run's end
        # Where in the judge: its last frame in this directory, not the
        # library's that raised.
        frames = traceback.extract_tb(e.__traceback__)
        frame = [f for f in frames if os.path.dirname(f.filename) == boot_env.HERE][-1]
        r.failures.append(f"the check raised {type(e).__name__}: {e} ({os.path.basename(frame.filename)}:"
                          f"{frame.lineno} in {frame.name})")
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
