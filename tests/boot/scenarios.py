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
import sh_commands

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
# The words of the ctest test names beside the scenarios' own (boot.M.shell
# is also the work directory of boot-suite --shell).
RESERVED = {"prepare", "prepare-previous", "cleanup", "shell", "bare-shell"}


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

# What a step file may call besides the harness's commands (interface.py's
# HARNESS_COMMANDS) and the functions it defines: the builtins of the
# guest's sh (dash), and the programs of the machine that the steps use, the
# package's command among them. The one list of them: a command word on none
# is a fault here, so that a misspelled one fails boot.scenarios and not a
# boot, with status 127.
SH_BUILTINS = {".", ":", "[", "alias", "bg", "break", "cd", "command", "continue", "echo", "eval", "exec", "exit",
               "export", "false", "fg", "getopts", "hash", "jobs", "kill", "local", "printf", "pwd", "read",
               "readonly", "return", "set", "shift", "test", "times", "trap", "true", "type", "ulimit", "umask",
               "unalias", "unset", "wait"}
STEP_PROGRAMS = {"apt-get", "cat", "chmod", "cp", "date", "find", "mkdir", "mv", "printf", "rm", "systemctl",
                 "systemd-run", interface.HARNESS_NAMES["KVS_COMMAND"]}
EXPANSION = re.compile(r"^\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?$")


def step_file(name):
    return os.path.join(STEPS, f"{name}.sh")


def harness_command(word, args, spread=False):
    """The fault of a harness command with ARGS, or None; spread: an
    argument may stand for any number of words."""
    if word not in interface.HARNESS_COMMANDS:
        return f"no command {word!r} of the harness (its commands: {' '.join(interface.HARNESS_COMMANDS)})"
    usage = interface.HARNESS_COMMANDS[word].usage
    fewest, most = interface.arity(usage)
    if not spread and not (fewest <= len(args) and (most is None or len(args) <= most)):
        return f"{word} takes {usage or 'no argument'}, given {len(args)} argument{'s' if len(args) != 1 else ''}"
    return None


def step_commands(name):
    """The commands of step file NAME (sh_commands.Command), each known: a
    Fault names the file and line of one that is none of the harness's, a
    builtin, a program of STEP_PROGRAMS or a function of the file."""
    path = step_file(name)
    where = f"steps/{name}.sh"
    try:
        commands, functions = sh_commands.read(kvs_check.read(path))
    except sh_commands.ParseError as e:
        raise Fault(f"{where}: {e}") from None
    for c in commands:
        word = c.word
        m = EXPANSION.match(word)
        if m and m.group(1) in interface.HARNESS_NAMES:
            word = interface.HARNESS_NAMES[m.group(1)]
        if word in interface.HARNESS_COMMANDS:
            why = harness_command(word, c.args, c.spread)
            if why:
                raise Fault(f"{where}:{c.line}: {why}")
        elif word not in SH_BUILTINS and word not in STEP_PROGRAMS and word not in functions:
            raise Fault(f"{where}:{c.line}: {c.word!r} is not a command of the harness, a builtin of sh, a program"
                        " of STEP_PROGRAMS or a function of the file")
    return commands


def line_labels(command, args, seen=()):
    """The labels one step command collects, in order; a step file's are
    read from its commands."""
    why = harness_command(command, args, spread=not isinstance(args, list))
    if why:
        raise Fault(why)
    collects = interface.HARNESS_COMMANDS[command].collects
    if command == "step":
        if not isinstance(args, list):
            raise Fault("step without its file written out")
        path = step_file(args[0])
        if not os.path.exists(path):
            raise Fault(f"no step file {os.path.relpath(path, HERE)}")
        if args[0] in seen:
            raise Fault(f"step {args[0]} runs itself")
        labels = []
        for c in step_commands(args[0]):
            if c.word in interface.HARNESS_COMMANDS:
                labels += line_labels(c.word, c.args, (*seen, args[0]))
        return labels
    if collects == interface.LABEL:
        if not args or "$" in args[0]:
            raise Fault(f"{command} without a label written out")
        return [args[0]]
    return [collects] if collects else []


def collected(boot):
    """The labels a planned boot collects, in order."""
    labels = []
    for line in boot.steps or ():
        if isinstance(line, str):
            words = shlex.split(line)
            if not words:
                raise Fault("an empty line")
            try:
                labels += line_labels(words[0], words[1:])
            except Fault as e:
                raise Fault(f"{line!r}: {e}") from None
        else:
            # The arguments come from the run: any number of them.
            labels += line_labels(line[0], ())
    return labels


def given_field(value):
    """Whether a field of a Check is given: not its default (None, False);
    console=0 is."""
    return value is not None and value is not False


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
            else:
                given = {f.name for f in dataclasses.fields(c)[2:] if given_field(getattr(c, f.name))}
                for name in sorted(checks[c.check].needs - given):
                    fault(f"{field}.{name}", f"the {c.check} check needs it, and the row does not give it")
                for name in sorted(given - checks[c.check].needs - checks[c.check].may):
                    fault(f"{field}.{name}", f"the {c.check} check does not read it")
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
                continue
            try:
                step_commands(name[:-3])
            except Fault as e:
                # Said once, by the row that steps into it, where one does.
                if not any(str(e) in f for f in found):
                    found.append(str(e))
    return found
