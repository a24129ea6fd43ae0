"""The judges of the package's own steps on a running machine, with apt
(upgraded, reinstalled, removed, purged, installed): each step compared
with the snapshot before it, for what it must change (the package, its
unit file, systemd's view of the unit) and what it must leave alone (the
unit's run, the command, video.conf)."""

import os

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
from judge_common import (
    IDENTIFIER, journal, key_values, message, package_state, read, read_bytes, wanted_by_multi_user)
from judge_run import expect_only_target, expect_untouched, expect_version


def expect_apt(r, d):
    if not r.equal(key_values(os.path.join(d, "apt-status")).get("status"), "0", "apt-get's exit status"):
        r.failures.append("apt-get said: " + read(os.path.join(d, "apt.log"))[-1500:])


def expect_left_alone(r, d, previous):
    """Between the snapshots previous and d only the package changed:
    systemd neither started, stopped nor restarted the unit (the same
    invocation and state, no record of PID 1's about it), the command did
    not run, and video.conf is untouched. A start of a unit still active
    from its boot's run changes nothing, so a start shows only where the
    unit was inactive before; a stop or a restart shows either way."""
    before, after = key_values(os.path.join(previous, "unit")), key_values(os.path.join(d, "unit"))
    if before.get("ActiveState") == "inactive":
        # An inactive unit systemd has let go of and loads afresh has
        # neither invocation nor start.
        r.equal(after.get("ActiveState"), "inactive", "unit ActiveState across the package's step")
        r.expect(after.get("ExecMainStartTimestampMonotonic") in ("0", before.get("ExecMainStartTimestampMonotonic")),
                 "the unit started during the package's step")
    else:
        for field in ("InvocationID", "ActiveState", "SubState", "ExecMainStartTimestampMonotonic", "ExecMainPID"):
            r.equal(after.get(field), before.get(field), f"unit {field} across the package's step")
    for name, what in (("journal-unit.json", "systemd's records about the unit"),
                       (f"journal-{IDENTIFIER}.json", "the command's records")):
        seen = {rec.get("__CURSOR") for rec in journal(os.path.join(previous, name))}
        new = [message(rec) for rec in journal(os.path.join(d, name)) if rec.get("__CURSOR") not in seen]
        r.equal(new, [], f"{what} during the package's step")
    expect_untouched(r, d, previous)


def expect_package_unit(r, d, a):
    """The package's unit file is installed, systemd has loaded it (no
    reload pending: the package reloaded systemd) and systemd-analyze
    verify finds nothing in it."""
    unit = key_values(os.path.join(d, "unit"))
    r.equal(unit.get("LoadState"), "loaded", "unit LoadState")
    r.equal(unit.get("NeedDaemonReload"), "no", "unit NeedDaemonReload (systemd not reloaded)")
    installed = os.path.join(d, "unit-file")
    if r.expect(os.path.exists(installed), "no unit file in effect"):
        r.expect(read_bytes(installed) == read_bytes(a.unit_file), "the unit file in effect is not the package's")
    verify = os.path.join(d, "verify")
    if r.expect(os.path.exists(verify), "no systemd-analyze verify of the installed unit"):
        *findings, status = read(verify).rstrip("\n").split("\n")
        r.equal(status, "status=0", "systemd-analyze verify's exit status")
        r.equal([line for line in findings if line.strip()], [], "what systemd-analyze verify found")
    return unit


def check_upgraded(r, d, a, table, over_itself=False):
    """The package (--package-version, --unit-file) installed with apt over an
    older release (--previous, the snapshot before) on the running machine:
    apt succeeded; the unit neither started, stopped nor restarted, no record
    of systemd's about it, the command silent, video.conf untouched; the
    package's unit file loaded (systemd reloaded) and clean to systemd-analyze
    verify; enabled or disabled as before."""
    before = package_state(a.previous)
    if over_itself:
        r.equal(before.get("version"), a.package_version, "the version installed before")
    else:
        r.expect(before.get("version") not in (None, a.package_version),
                 f"before the upgrade the machine had {before.get('version')!r}, not an older release")
    expect_apt(r, d)
    expect_version(r, d, a)
    expect_left_alone(r, d, a.previous)
    unit = expect_package_unit(r, d, a)
    state = key_values(os.path.join(a.previous, "unit")).get("UnitFileState")
    r.equal(unit.get("UnitFileState"), state, "UnitFileState across the upgrade")
    r.equal(wanted_by_multi_user(d), state == "enabled", "multi-user.target wants the unit")
    changed = read_bytes(os.path.join(a.previous, "unit-file")) != read_bytes(os.path.join(d, "unit-file"))
    r.notes.append(f"{before.get('version')} to {a.package_version}, the unit {state} before and after, its file"
                   f" {'changed' if changed else 'the same'}")


def check_reinstalled(r, d, a, table):
    """As upgraded, with the same version installed before."""
    check_upgraded(r, d, a, table, over_itself=True)


def expect_unit_gone(r, d, a, step):
    """After a removal or a purge: apt succeeded, the unit left alone, its
    file gone and systemd reloaded, the device's data and its directory
    kept."""
    expect_apt(r, d)
    expect_left_alone(r, d, a.previous)
    unit = key_values(os.path.join(d, "unit"))
    r.equal(unit.get("LoadState"), "not-found", f"unit LoadState after the {step}")
    r.equal(unit.get("NeedDaemonReload"), "no", "unit NeedDaemonReload (systemd not reloaded)")
    r.expect(not os.path.exists(os.path.join(d, "unit-file")), "a unit file is left")
    expect_only_target(r, d)


def check_removed(r, d, a, table):
    """The package removed with apt on the running machine: the unit left
    alone as in upgraded, its file gone and systemd reloaded; video.conf
    kept, and nothing else in /etc/kestrune; dpkg keeps its configuration
    files."""
    expect_unit_gone(r, d, a, "removal")
    r.equal(package_state(d).get("status"), "deinstall ok config-files", "dpkg's status of the package")


def check_purged(r, d, a, table):
    """As removed, for a purge: dpkg knows the package no more, and nothing
    wants the unit any more."""
    expect_unit_gone(r, d, a, "purge")
    status = package_state(d).get("status")
    r.expect(status is None or status.endswith(" not-installed"), f"dpkg's status of the package after the purge:"
                                                                   f" {status!r}")
    r.expect(not wanted_by_multi_user(d), "multi-user.target still wants the unit")


def check_installed(r, d, a, table):
    """The package installed with apt on the running machine, its unit
    stopped before (--previous): enabled, not started, its file loaded and
    clean to systemd-analyze verify."""
    expect_apt(r, d)
    expect_version(r, d, a)
    expect_left_alone(r, d, a.previous)
    unit = expect_package_unit(r, d, a)
    r.equal(unit.get("ActiveState"), "inactive", "unit ActiveState after the install")
    r.equal(unit.get("UnitFileState"), "enabled", "unit UnitFileState after the install")
    r.expect(wanted_by_multi_user(d), "multi-user.target does not want the unit")
