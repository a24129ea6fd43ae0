"""What the unit's sandbox costs: the unit files the boot suite's "price"
scenario restarts in turn, each a variant of the shipped unit or of the
reference (a copy of the unit as it shipped when its sandbox was first
priced, kept in reference/ to measure a rebuilt one against), each loaded once at
boot under its own name, so that no daemon-reload comes between two runs.

A variant is the unit with some of its sandbox settings taken away: one
setting, or a group of them (GROUPS), or all of them ("plain"). The job's
own settings (JOB) always stay, so that every variant does the same run.
"""

import os

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
import kvs_check
import interface

HERE = boot_env.HERE

REFERENCE = os.path.join(HERE, "reference", "kestrune-video-sync.service.in")
SBINDIR = "/usr/sbin"
PREFIX = interface.PRICE_PREFIX

# What the job needs whatever its sandbox: never taken away.
JOB = {"Description", "Documentation", "After", "Type", "RemainAfterExit", "ExecStart", "UMask",
       "TimeoutStartSec", "LogRateLimitIntervalSec", "LogRateLimitBurst"}
# Settings that mean nothing without another: taken away with it.
TOGETHER = {
    "ProtectSystem": {"ReadWritePaths"},
    "SystemCallFilter": {"SystemCallErrorNumber"},
    "RootDirectory": {"MountAPIVFS", "BindPaths", "BindReadOnlyPaths", "TemporaryFileSystem"},
}
GROUPS = {
    "mount-namespace": {"ProtectSystem", "ReadWritePaths", "ProtectHome", "PrivateTmp", "PrivateMounts",
                        "PrivateDevices", "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs",
                        "ProtectControlGroups", "ProtectProc", "ProcSubset", "ProtectHostname", "ProtectClock",
                        "RootDirectory", "MountAPIVFS", "BindPaths", "BindReadOnlyPaths", "TemporaryFileSystem"},
    "seccomp": {"SystemCallFilter", "SystemCallArchitectures", "SystemCallErrorNumber", "RestrictAddressFamilies",
                "RestrictNamespaces", "MemoryDenyWriteExecute", "LockPersonality", "RestrictRealtime",
                "RestrictSUIDSGID"},
    "network-ipc": {"PrivateNetwork", "IPAddressDeny", "PrivateIPC"},
    "credentials": {"CapabilityBoundingSet", "NoNewPrivileges"},
}


def reference_text():
    with open(REFERENCE, encoding="utf-8") as f:
        return f.read().replace("@KVS_FULL_SBINDIR@", SBINDIR)


def settings(text):
    """[(section, key, line)] of a unit file, one for each line of each
    assignment, comments left out."""
    return [(a.section, a.key, line) for a in kvs_check.UnitFile(text).assignments for line in a.lines]


def sandbox_options(text):
    """The sandbox settings of the unit's [Service], in order, each with
    what goes with it."""
    keys = [key for section, key, _ in settings(text) if section == "Service" and key not in JOB]
    companions = {c for lead, with_it in TOGETHER.items() if lead in keys for c in with_it}
    options = []
    for key in keys:
        if key not in options and key not in companions:
            options.append(key)
    return options


def unit_without(text, dropped):
    """The unit with the settings in dropped taken away, its [Install] too
    (a variant is started by hand only), and the start rate limit lifted:
    it is restarted many times a minute."""
    lines, section = [], None
    for section_, key, line in settings(text):
        if section_ != section:
            section = section_
            if section == "Install":
                break
            lines.append(f"[{section}]")
            if section == "Unit":
                lines.append("StartLimitIntervalSec=0")
        if section == "Service" and key in dropped:
            continue
        lines.append(line)
    return "\n".join(lines) + "\n"


def with_together(keys):
    out = set(keys)
    for key in keys:
        out |= TOGETHER.get(key, set())
    return out


def variants(shipped):
    """{name: unit text} in the order a round restarts them: the reference
    first, the shipped unit, the command with no sandbox, the reference
    without each group and without each option, and the shipped unit
    without each of its options."""
    reference = reference_text()
    out = {"reference": unit_without(reference, set()), "shipped": unit_without(shipped, set())}
    out["plain"] = unit_without(reference, {key for _, key, _ in settings(reference)} - JOB)
    for group, keys in GROUPS.items():
        out[f"reference-no-{group}"] = unit_without(reference, keys)
    for key in sandbox_options(reference):
        out[f"reference-no-{key}"] = unit_without(reference, with_together({key}))
    for key in sandbox_options(shipped):
        out[f"shipped-no-{key}"] = unit_without(shipped, with_together({key}))
    return out


def unit_name(variant):
    return f"{PREFIX}{variant}.service"


def variant_of(unit):
    """The variant a unit name is of, or None for another unit."""
    if unit.startswith(PREFIX) and unit.endswith(".service"):
        return unit[len(PREFIX):-len(".service")]
    return None
