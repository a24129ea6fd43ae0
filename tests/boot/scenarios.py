"""The boot suite's scenarios, the one table of them (SCENARIOS), and what
can be told of a row without a package or a machine: the labels its boots
collect (collected) and the faults of its fields (faults). boot-suite boots
them; the ctest test boot.scenarios (scenarios_test.py) checks the table.

A boot's steps are lines of the harness's step commands (collect, restart,
probe, price, package, monitor, step NAME ARG...: tests/boot/README.md,
"Writing a scenario"). A step file is steps/NAME.sh, plain sh. A line is a
string, or a pair (command, function of the run that gives its arguments).
"""

import dataclasses
import os
import re
import shlex
import subprocess

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
import expected_run
import interface
import kvs_check
import kvs_facts
import pricing

HERE = boot_env.HERE
TOP = boot_env.TOP

STEPS = os.path.join(HERE, "steps")
UNIT = kvs_facts.UNIT
DEFAULTS = kvs_facts.DEFAULTS_LAYER
OVERRIDES = kvs_facts.OVERRIDES_LAYER
DROP_IN_DIR = f"/etc/systemd/system/{UNIT}.d"
# journald forwards every record to the console of a boot that is cut, so
# the host sees the moment the command's last flush of a fresh write is done.
LAST_FRESH_FLUSH = rf"{kvs_facts.IDENTIFIER}\[\d+\]: Done fdatasync {kvs_facts.TARGET_DIR}\s*$"
# The words of the ctest test names beside the scenarios' own.
RESERVED = {"prepare", "prepare-previous", "cleanup"}


class Fault(Exception):
    """A file of the suite that does not say what a boot needs."""


def sample(name):
    return kvs_check.read(os.path.join(TOP, "samples", name))


def changed_overrides():
    """The sample overrides with two values changed, an integer and a
    string, each to one that differs from the defaults and from the sample
    overrides."""
    text = sample("overrides.conf")
    for old, new in (("FramesPerSecond=30", "FramesPerSecond=12"), ("Resolution=1280x720", "Resolution=800x600")):
        if f"\n{old}\n" not in text:
            raise Fault(f"samples/overrides.conf no longer sets {old}")
        text = text.replace(f"\n{old}\n", f"\n{new}\n")
    return text


# The master layers a scenario puts in place: name -> (defaults, overrides).
LAYERS = {
    "sample": lambda: (sample("defaults.conf"), sample("overrides.conf")),
    "changed": lambda: (sample("defaults.conf"), changed_overrides()),
    # NumChannels at its largest and no channel group: the run never ends.
    "endless": lambda: ("[Common]\nNumChannels=2147483647\n", ""),
    "channels-64": lambda: (kvs_facts.master_text(64), "# no local overrides\n"),
    "channels-1024": lambda: (kvs_facts.master_text(1024), "# no local overrides\n"),
}

def layers_in_guest(name):
    """{guest path: text} of the layer set NAME."""
    return dict(zip((DEFAULTS, OVERRIDES), LAYERS[name]()))


# The rows of the table take their fields by name (a field given by its
# place is refused): in Check("fresh", "first", "sample") nothing says that
# the third is the layers.


@dataclasses.dataclass(frozen=True, kw_only=True)
class BootPlan:
    """One boot as planned: the layers and other files put into the machine
    before it (each a function of the run that gives its text, or one
    function of the run that gives them all), the harness's steps in it
    (None: no harness, and the boot is cut when the console matches
    cut_after)."""

    layers: str = None
    files: object = dataclasses.field(default_factory=dict)
    steps: object = ()
    cut_after: str = None


@dataclasses.dataclass(frozen=True)
class Check:
    """One check of check.py on a label the harness collected: the check's
    name, then by name the label, the layers the run had (defaults,
    overrides), the label before it (previous) and its layers
    (previous_layers), the missing layer, the machine's start timeout under
    test, the boot whose console the check reads (its index, with the
    machine's root label), whether it judges against the package under test
    (its version and unit file), the status command's exit status wanted and
    the unit's Result it must name: the fields of check.Options. Which a
    check needs and which it may take is its entry in check.CHECKS."""

    check: str
    _: dataclasses.KW_ONLY
    label: str
    layers: str = None
    previous: str = None
    previous_layers: str = None
    layer: str = None
    timeout: bool = False
    console: int = None
    package: bool = False
    status: int = None
    result: str = None


@dataclasses.dataclass(frozen=True)
class Scenario:
    """A scenario: its name, then by name what it shows, its boots, its
    checks, not_on ({machine: why it does not run there}) and previous (the
    machine starts with the previous release installed instead of this
    one)."""

    name: str
    _: dataclasses.KW_ONLY
    what: str
    boots: list
    checks: list
    not_on: dict = dataclasses.field(default_factory=dict)
    previous: bool = False

# The lines a hand edit appends to video.conf (the model's), at the guest
# path the steps that make one read them from.
HAND_EDIT_FILES = {interface.HAND_EDIT_PATH: lambda r: expected_run.HAND_EDIT_LINES}
UPGRADE_FILES = {interface.UPGRADE_PACKAGE: lambda r: kvs_check.read_bytes(r.package)}


def price_files(r):
    """The variants of the unit, each its own unit file, loaded at boot."""
    return {f"/etc/systemd/system/{pricing.unit_name(name)}": text for name, text in r.price_variants().items()}


def price_arguments(r):
    # The boot's own run wrote video.conf: every priced run is in sync.
    return [r.machine.price_seconds, *r.price_variants()]


SCENARIOS = [
    Scenario(
        "lifecycle",
        what="the first boot of a fresh install, an override changed and the unit restarted, a second boot in sync,"
             " where the time of a run goes, and the unit's sandbox probed from inside and from a plain service",
        boots=[
            BootPlan(layers="sample", files={interface.CHANGED_OVERRIDES: lambda r: changed_overrides()},
                     steps=["collect fresh", "step change-overrides", "collect updated"]),
            # The status before the probe, whose drop-in leaves the probe as
            # the unit's command.
            BootPlan(steps=["collect second", "step timing", "monitor monitor", "step probe"]),
        ],
        checks=[
            Check("fresh", label="fresh", layers="sample"),
            Check("updated", label="updated", layers="changed", previous="fresh", previous_layers="sample"),
            Check("in-sync", label="second", previous="updated"),
            Check("timing", label="timing"),
            Check("monitor", label="monitor", status=0),
            Check("probe", label="probe"),
        ]),
    Scenario(
        "failures",
        what="the override layer missing, then /etc/kestrune removed, each for a restart of the unit; the directory"
             " made again; video.conf edited by hand so that it no longer loads, and the unit restarted; the status"
             " command as root and as a user who cannot read the journal; a master that makes the run endless, which"
             " meets the unit's start timeout at boot, and the status after it; then the unit's run and two runs from"
             " a shell started together on a hand-edited video.conf, round after round, and the unit restarted until"
             " systemd refuses it, reset and started again, with the status at each step",
        boots=[
            BootPlan(layers="sample", files=HAND_EDIT_FILES,
                     steps=["collect first", "step failures", "step hand-edit", "monitor monitor",
                            "monitor monitor-nobody nobody"]),
            BootPlan(layers="endless", files={f"{DROP_IN_DIR}/kvs-boot-timeout.conf":
                                              lambda r: f"[Service]\nTimeoutStartSec={r.machine.test_timeout}s\n"},
                     steps=["monitor timeout"]),
            # A boot of its own: the first one has started the unit five
            # times already, which on the container is the start limit, and
            # the start limit goes last.
            BootPlan(layers="sample", files=HAND_EDIT_FILES,
                     steps=["collect third", "step overlap", "step start-limit"]),
        ],
        checks=[
            Check("fresh", label="first", layers="sample"),
            Check("missing-layer", label="missing-override", previous="first", layer=OVERRIDES),
            Check("target-dir-removed", label="target-dir-removed", layers="sample"),
            Check("fresh", label="remade", layers="sample"),
            Check("kept", label="kept", layers="sample", previous="remade"),
            Check("monitor", label="monitor", status=1),
            Check("monitor", label="monitor-nobody", status=3),
            Check("timeout", label="timeout", previous="kept", timeout=True),
            Check("monitor", label="timeout", status=2, result="timeout"),
            Check("in-sync", label="third", previous="timeout"),
            Check("overlap", label="overlap-1", layers="sample", previous="third"),
            Check("overlap", label="overlap-2", layers="sample", previous="overlap-1"),
            Check("overlap", label="overlap-3", layers="sample", previous="overlap-2"),
            Check("monitor", label="start-limit", status=2, result="start-limit-hit"),
            Check("monitor", label="reset-failed", status=1),
            Check("in-sync", label="started", previous="overlap-3"),
            Check("monitor", label="started", status=1),
        ]),
    Scenario(
        "power-cut",
        what="the first boot of a fresh install cut right after the command's last flush; the next boot's fsck"
             " replays the root's journal, video.conf holds what was written and the run is in sync",
        boots=[
            BootPlan(layers="sample", steps=None, cut_after=LAST_FRESH_FLUSH),
            BootPlan(steps=["collect after-cut"]),
        ],
        checks=[Check("after-cut", label="after-cut", layers="sample", console=1)],
        not_on={"amd64": "a container writes to the host's own file system through its page cache: killing it"
                         " loses nothing, so there is no power to cut"}),
    Scenario(
        "rate-limit-64",
        what=f"a fresh run at 64 channels: every one of its {kvs_facts.fresh_record_count(64):,} records reaches the"
             " journal",
        boots=[BootPlan(layers="channels-64", steps=["collect fresh"])],
        checks=[Check("count", label="fresh", layers="channels-64")]),
    Scenario(
        "rate-limit-1024",
        what=f"a fresh run at 1024 channels: every one of its {kvs_facts.fresh_record_count(1024):,} records reaches"
             " the journal",
        boots=[BootPlan(layers="channels-1024", steps=["collect fresh"])],
        checks=[Check("count", label="fresh", layers="channels-1024")],
        not_on={"armhf": "its emulated boot takes about twice an ordinary one, a minute and a half more on a"
                         " host of 2 cores; the 64-channel run already shows journald keeping every record"
                         " there"}),
    Scenario(
        "upgrade",
        what="the previous release installed and booted, its unit enabled; this release installed over it with apt on"
             " the running machine; a boot with it; then, on the running machine, the package installed again over"
             " itself, removed, installed after the removal and purged",
        previous=True,
        boots=[
            BootPlan(layers="sample", files=UPGRADE_FILES, steps=["collect previous", "step upgrade"]),
            BootPlan(steps=["collect after-upgrade", "step package-lifecycle"]),
        ],
        checks=[
            Check("upgraded", label="upgraded", previous="previous", package=True),
            Check("in-sync", label="after-upgrade", previous="upgraded", package=True),
            Check("reinstalled", label="reinstalled", previous="after-upgrade", package=True),
            Check("removed", label="removed", previous="reinstalled"),
            Check("installed", label="installed", previous="stopped", package=True),
            Check("purged", label="purged", previous="installed"),
        ]),
    Scenario(
        "upgrade-disabled",
        what="the previous release installed and booted, its unit disabled and stopped by the administrator; this"
             " release installed over it with apt on the running machine; a boot with it",
        previous=True,
        boots=[
            BootPlan(layers="sample", files=UPGRADE_FILES,
                     steps=["step disable-unit", "collect disabled", "step upgrade"]),
            BootPlan(steps=["collect after-upgrade"]),
        ],
        checks=[
            Check("upgraded", label="upgraded", previous="disabled", package=True),
            Check("not-run", label="after-upgrade", previous="upgraded"),
        ]),
    Scenario(
        "price",
        what="what the unit's sandbox costs: the shipped unit, the reference (a copy of the unit as first priced),"
             " the command with no sandbox, and each without a group of settings or one setting, restarted in turn,"
             " in sync, for as many rounds as the machine's time budget holds",
        boots=[BootPlan(layers="sample", files=price_files, steps=[("price", price_arguments)])],
        checks=[Check("fresh", label="price", layers="sample"), Check("price", label="price")]),
]

# A line of a step file that runs one of the harness's commands that leave
# a snapshot, or another step file.
STEP_LINE = re.compile(r"^\s*(collect|package|monitor|price|step)\s(.*)$")


def step_file(name):
    return os.path.join(STEPS, f"{name}.sh")


def line_labels(command, args, seen=()):
    """The labels one step command collects, in order; a step file's are
    read from its lines."""
    if command == "step":
        if not args:
            raise Fault("step without a file name")
        path = step_file(args[0])
        if not os.path.exists(path):
            raise Fault(f"no step file {os.path.relpath(path, HERE)}")
        if args[0] in seen:
            raise Fault(f"step {args[0]} runs itself")
        labels = []
        for line in kvs_check.read(path).splitlines():
            m = STEP_LINE.match(line)
            if m:
                labels += line_labels(m.group(1), shlex.split(m.group(2), comments=True), (*seen, args[0]))
        return labels
    if command == "price":
        return ["price"]  # the harness's price collects that one
    if command in ("collect", "package", "monitor"):
        if not args or args[0].startswith("$"):
            raise Fault(f"{command} without a label written out")
        return [args[0]]
    return []


def collected(boot):
    """The labels a planned boot collects, in order."""
    labels = []
    for line in boot.steps or ():
        if isinstance(line, str):
            words = shlex.split(line)
            labels += line_labels(words[0], words[1:])
        else:
            labels += line_labels(line[0], [])
    return labels


def syntax_fault(path):
    """What sh -n says of a step file, or None."""
    checked = subprocess.run(["sh", "-n", path], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    return checked.stderr.strip() or f"sh -n exited {checked.returncode}" if checked.returncode else None


def faults(scenarios, checks, machines):
    """Each fault of the table, as "ROW: FIELD: what": a check not in
    CHECKS, a label no boot collects, a previous label not collected before
    the check's own, an unknown layer or machine, a step file missing or
    one sh -n rejects. Needs neither a package nor a machine."""
    found = []
    names = set()
    for s in scenarios:
        def fault(field, what, row=s.name):
            found.append(f"{row}: {field}: {what}")

        if s.name in names or s.name in RESERVED:
            fault("name", "taken")
        names.add(s.name)
        for m in s.not_on:
            if m not in machines:
                fault("not_on", f"no machine {m!r} (machines: {', '.join(sorted(machines))})")
        order = []
        for number, b in enumerate(s.boots, 1):
            if b.layers is not None and b.layers not in LAYERS:
                fault(f"boots[{number}].layers", f"no layer set {b.layers!r}")
            if b.steps is None and not b.cut_after:
                fault(f"boots[{number}].steps", "no harness and no cut: the boot never ends")
            try:
                order += collected(b)
            except Fault as e:
                fault(f"boots[{number}].steps", str(e))
        for c in s.checks:
            field = f"checks[{c.check} {c.label}]"
            if c.check not in checks:
                fault(field + ".check", f"no check {c.check!r} in check.py's CHECKS")
            if c.label not in order:
                fault(field + ".label", f"no boot collects {c.label!r}")
            if c.previous is not None and (c.previous not in order or c.label in order
                                           and order.index(c.previous) >= order.index(c.label)):
                fault(field + ".previous", f"{c.previous!r} is not collected before {c.label!r}")
            for name in ("layers", "previous_layers"):
                value = getattr(c, name)
                if value is not None and value not in LAYERS:
                    fault(f"{field}.{name}", f"no layer set {value!r}")
            if c.layer is not None and c.layer not in (DEFAULTS, OVERRIDES):
                fault(field + ".layer", f"{c.layer!r} is neither master layer")
            if c.console is not None and not 0 <= c.console < len(s.boots):
                fault(field + ".console", f"no boot {c.console} (boots are counted from 0)")
    for name in sorted(os.listdir(STEPS)):
        if name.endswith(".sh"):
            why = syntax_fault(os.path.join(STEPS, name))
            if why:
                found.append(f"steps/{name}: sh -n: {why}")
    return found
