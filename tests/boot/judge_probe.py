"""The judge of the sandbox probe (check "probe"): the lines the probe
printed to the journal from inside the unit and from a plain service, and
those the harness read from outside the probe's process, against the
table of checks the probe makes (PROBE_CHECKS) and what the unit's
settings claim (CLAIMED_ONLY_WITH)."""

import collections
import os

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
from judge_common import journal, key_values, message, read


# The sandbox probe's checks, in the order they are printed (the probe's
# own, then those the harness reads from outside the probe's process), and
# what a plain service shows: "open" where only a sandbox denies it, "held"
# for what must work in the unit and out of it. denied_by:
# the machines that deny it to every service, sandbox or not, so that a
# plain service there cannot show it open.
ProbeCheck = collections.namedtuple("ProbeCheck", "name plain denied_by", defaults=("open", {}))
CONTAINER_NO_KMSG = "the container has no /dev/kmsg"
PROBE_CHECKS = [
    ProbeCheck("usr-read-only"),
    ProbeCheck("etc-read-only"),
    ProbeCheck("var-read-only"),
    ProbeCheck("etc-kestrune-writable", "held"),
    ProbeCheck("home-hidden"),
    ProbeCheck("tmp-private"),
    ProbeCheck("inet-socket"),
    ProbeCheck("filter-setpriority"),
    ProbeCheck("filter-sched-setaffinity"),
    ProbeCheck("personality-locked"),
    ProbeCheck("namespaces-restricted"),
    ProbeCheck("realtime-refused"),
    ProbeCheck("wx-memory-refused"),
    ProbeCheck("clock-refused",
               denied_by={"amd64": "the container manager gives no process CAP_SYS_TIME"}),
    ProbeCheck("kernel-log-unreadable",
               denied_by={"amd64": "the container manager gives no process CAP_SYSLOG"}),
    ProbeCheck("suid-refused"),
    ProbeCheck("ipc-refused"),
    ProbeCheck("hostname-protected"),
    ProbeCheck("dev-private"),
    ProbeCheck("dev-log", "held"),
    ProbeCheck("kmsg-not-writable", denied_by={"amd64": CONTAINER_NO_KMSG}),
    ProbeCheck("disks-not-writable"),
    ProbeCheck("proc-subset"),
    ProbeCheck("proc-others-hidden"),
    ProbeCheck("proc-sys-read-only",
               denied_by={"amd64": "the container's /proc/sys is mounted read-only"}),
    ProbeCheck("cgroups-read-only"),
    # Read from outside.
    ProbeCheck("private-net"),
    ProbeCheck("private-ipc"),
    ProbeCheck("private-uts"),
    ProbeCheck("no-capabilities"),
    ProbeCheck("no-new-privileges"),
    ProbeCheck("seccomp-filter",
               denied_by={"amd64": "the container manager puts a seccomp filter of its own on every process"}),
]
PROBE_STATES = {"held", "open", "n/a"}
# Checks a unit claims only with some of its settings (its systemctl show):
# name -> (those settings, whether the unit has them). Every other check is
# claimed by every unit; one a unit does not claim is reported, whatever it
# shows. A root:root unit with a /proc of its own sees every process
# whatever ProtectProc= says (the kernel lets group 0 see them all), so only
# a unit without /proc claims to hide them. The IPC and UTS namespaces are
# a unit's own only with the settings that make them; one without its own
# IPC namespace claims to refuse the IPC calls instead.
CLAIMED_ONLY_WITH = {
    "proc-others-hidden": ("RootDirectory= with MountAPIVFS=no: no /proc",
                           lambda unit: bool(unit.get("RootDirectory")) and unit.get("MountAPIVFS") == "no"),
    "private-ipc": ("PrivateIPC=yes", lambda unit: unit.get("PrivateIPC") == "yes"),
    # Without an IPC namespace of its own a unit must refuse the calls.
    "ipc-refused": ("PrivateIPC=no: its filter refuses the System V IPC calls",
                    lambda unit: unit.get("PrivateIPC") != "yes"),
    "private-uts": ("ProtectHostname=yes", lambda unit: unit.get("ProtectHostname") == "yes"),
}


def probe_lines(lines):
    """{label: (PID, [(name, state, detail)])} of the last complete run per
    label, between "begin LABEL PID" and "end LABEL PID"."""
    runs, current = {}, None
    for line in lines:
        words = line.split(" ", 4)
        if words[0] == "begin" and len(words) == 3:
            current = (words[1], words[2], [])
        elif words[0] == "check" and current and len(words) >= 4 and words[1] == current[0]:
            current[2].append((words[2], words[3], words[4] if len(words) > 4 else ""))
        elif words[0] == "end" and current and words[1:] == [current[0], current[1]]:
            runs[current[0]] = (current[1], current[2])
            current = None
    return runs


def probe_runs(r, d):
    """{label: [(name, state, detail)]} of each probe run, the probe's own
    lines and those the harness read from outside the same process, and
    the PID of each."""
    inside = probe_lines(message(rec) for rec in journal(os.path.join(d, "journal-kvs-sandbox-probe.json")))
    outside = probe_lines(read(os.path.join(d, "probe-outside")).splitlines())
    runs, pids = {}, {}
    for label, (pid, checks) in inside.items():
        runs[label], pids[label] = list(checks), pid
        if r.expect(outside.get(label, ("",))[0] == pid, f"the {label} probe {pid} was not read from outside"):
            runs[label] += outside[label][1]
    return runs, pids


def check_probe(r, d, a, table):
    """The sandbox probe (its lines in the journal, and those the harness read
    from outside the probe's process in probe-outside): every check of
    PROBE_CHECKS there exactly once per run; confined, every one held but
    those the unit's settings do not claim (CLAIMED_ONLY_WITH), which are
    reported, and only those may say "n/a"; plain, every one open that the
    machine (--machine) does not deny to any service, the two that must work
    everywhere held; /dev/log reached the journal from both."""
    if not a.machine:
        raise ValueError("the probe check needs --machine")
    runs, pids = probe_runs(r, d)
    devlog = {message(rec) for rec in journal(os.path.join(d, "journal-kvs-probe-devlog.json"))}
    unit = key_values(os.path.join(d, "unit"))
    unclaimed = {name for name, (_, has) in CLAIMED_ONLY_WITH.items() if not has(unit)}
    known = {c.name for c in PROBE_CHECKS}
    states = {}
    for label in ("confined", "plain"):
        if not r.expect(label in runs, f"no complete {label} probe run"):
            continue
        r.records_checked += len(runs[label])
        r.expect(f"{label} {pids[label]}" in devlog, f"the {label} probe's /dev/log record is missing")
        names = [name for name, _, _ in runs[label]]
        for name, state, detail in runs[label]:
            r.notes.append(f"{label} {name}: {state} ({detail})")
            r.expect(state in PROBE_STATES, f"{label} {name}: no such state {state!r}")
        r.expect(not set(names) - known, f"{label}: unknown checks {sorted(set(names) - known)}")
        r.expect(len(names) == len(set(names)), f"{label}: checks reported twice")
        missing = [c.name for c in PROBE_CHECKS if c.name not in names]
        r.expect(not missing, f"{label}: missing checks {missing}")
        states[label] = {name: (state, detail) for name, state, detail in runs[label]}
    if "confined" in states:
        for name, (state, detail) in states["confined"].items():
            if name in unclaimed:
                r.notes.append(f"confined {name}: {state}, not claimed by this unit (it has not"
                               f" {CLAIMED_ONLY_WITH[name][0]})")
            elif state == "n/a":
                r.failures.append(f"confined {name} ({detail}): n/a, but the unit claims it")
            else:
                r.equal(state, "held", f"confined {name} ({detail})")
        r.figures["probe_checks"] = len(states["confined"])
        r.figures["probe_confined_held"] = sum(s == "held" for s, _ in states["confined"].values())
    if "plain" in states:
        for c in PROBE_CHECKS:
            state, detail = states["plain"].get(c.name, (None, ""))
            if state is None:
                continue
            if c.plain == "held":
                r.equal(state, "held", f"plain {c.name}, which must work in any service ({detail})")
            elif a.machine in c.denied_by:
                r.notes.append(f"plain {c.name}: not required open on {a.machine}: {c.denied_by[a.machine]}")
            else:
                r.expect(state != "held", f"plain {c.name} held without the sandbox: the check cannot tell"
                                          f" ({detail})")
        r.figures["probe_plain_open"] = sum(s != "held" for s, _ in states["plain"].values())
