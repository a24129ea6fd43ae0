"""The names the boot suite's host side and its guest side share, spelled
here only. The host hands them to the guest as sh files of assignments,
which the harness and the ARM guest's scripts source:

    HARNESS_NAMES  -> /usr/lib/kvs-boot/names, beside the harness
    IMAGE_NAMES    -> /usr/lib/kvs-boot/image-names in the ARM image and
                      /image-names in its first initramfs: what the image
                      is made from, so its cache key covers exactly these
"""

import collections

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
import kvs_facts

# The prefix of each price variant's unit, kvs-price-VARIANT.service.
PRICE_PREFIX = "kvs-price-"
# The transient service that runs the command with no sandbox at all.
UNSANDBOXED = "kvs-unsandboxed"
# The emulated machine's disks: its root, and each boot's results disk and
# where the guest mounts it.
ROOT_LABEL = "kvsroot"
RESULTS_LABEL = "kvsresults"
RESULTS_MOUNT = "/mnt/kvs"
# The modules the ARM image's first initramfs loads, in load order: ext4
# checks its metadata with crc32c, which the kernel would otherwise ask
# modprobe for.
INITRAMFS_MODULES = ["crc32c_generic", "crc16", "mbcache", "jbd2", "ext4", "virtio_mmio", "virtio_blk"]

# The package's status command, which the harness's "monitor" runs as a
# monitoring system would.
STATUS = f"/usr/sbin/{kvs_facts.NAME}-status"

# The sandbox probe, under /usr, which every sandbox of the unit shows, even
# one with a root of its own.
PROBE = "/usr/lib/kvs-boot/kvs-sandbox-probe"
# The scenarios' step files (tests/boot/steps), for the harness's "step".
STEPS_DIR = "/usr/lib/kvs-boot/steps"
# What a scenario puts in before a boot for its steps to use: the changed
# override layer, the lines a hand edit appends to video.conf, and the
# package under test, for a machine that booted the previous release.
CHANGED_OVERRIDES = "/etc/kvs-boot/overrides-changed.conf"
HAND_EDIT_PATH = "/etc/kvs-boot/hand-edit"
UPGRADE_PACKAGE = f"/var/lib/kvs-boot/upgrade/{kvs_facts.NAME}.deb"
# What boot-suite --shell puts in before the shell's boot, as the shell's
# unit and rc read them: the text the shell starts with, and the commands
# it reads in place of the console when boot-suite's input is no terminal.
SHELL_BANNER = "/etc/kvs-boot/shell-banner"
SHELL_INPUT = "/etc/kvs-boot/shell-input"

# The harness's commands, the one list of them: each a line of a boot's
# steps, of a step file, or typed by hand in the booted machine, with the
# arguments its usage gives (WORD one, [WORD] one or none, WORD... one or
# more, [WORD...] any), and the label of the snapshot it leaves: its first
# argument (LABEL), a name of its own, or none. The harness dispatches on
# these names (KVS_HARNESS_COMMANDS), boot.scenarios checks every step
# against them, and tests/boot/README.md's table of commands is checked
# against them. "run" is not one: it is what the harness's unit does.
HarnessCommand = collections.namedtuple("HarnessCommand", "usage collects")
LABEL = "LABEL"
HARNESS_COMMANDS = {
    "collect": HarnessCommand("LABEL [UNIT...]", LABEL),
    "restart": HarnessCommand("UNIT [WHAT]", None),
    "step": HarnessCommand("NAME [ARG...]", None),
    "package": HarnessCommand("LABEL APT-ARG...", LABEL),
    "monitor": HarnessCommand("LABEL [USER]", LABEL),
    "probe_markers": HarnessCommand("", None),
    "probe": HarnessCommand("LABEL UNIT", None),
    "price": HarnessCommand("SECONDS VARIANT...", "price"),
}


def arity(usage):
    """(fewest, most) arguments a usage takes; most is None for any number."""
    words = usage.split()
    fewest = sum(1 for w in words if not w.startswith("["))
    return fewest, None if any(w.rstrip("]").endswith("...") for w in words) else len(words)


HARNESS_NAMES_FILE = "/usr/lib/kvs-boot/names"
IMAGE_NAMES_FILE = "/usr/lib/kvs-boot/image-names"

HARNESS_NAMES = {
    "KVS_UNIT": kvs_facts.UNIT,
    "KVS_TARGET_DIR": kvs_facts.TARGET_DIR,
    "KVS_TARGET": kvs_facts.TARGET,
    "KVS_KEPT_TARGET": kvs_facts.KEPT_TARGET,
    "KVS_STATUS": STATUS,
    "KVS_PRICE_PREFIX": PRICE_PREFIX,
    "KVS_PACKAGE": kvs_facts.NAME,
    "KVS_COMMAND": f"/usr/sbin/{kvs_facts.NAME}",
    "KVS_OVERRIDES_LAYER": kvs_facts.OVERRIDES_LAYER,
    "KVS_UNSANDBOXED": UNSANDBOXED,
    "KVS_PROBE": PROBE,
    "KVS_STEPS": STEPS_DIR,
    "KVS_CHANGED_OVERRIDES": CHANGED_OVERRIDES,
    "KVS_HAND_EDIT": HAND_EDIT_PATH,
    "KVS_UPGRADE_PACKAGE": UPGRADE_PACKAGE,
    "KVS_SHELL_BANNER": SHELL_BANNER,
    "KVS_SHELL_INPUT": SHELL_INPUT,
    "KVS_HARNESS_COMMANDS": " ".join(HARNESS_COMMANDS),
    "KVS_HARNESS_USAGE": " | ".join(f"{word} {c.usage}".strip() for word, c in HARNESS_COMMANDS.items()),
}
IMAGE_NAMES = {
    "KVS_ROOT_LABEL": ROOT_LABEL,
    "KVS_RESULTS_LABEL": RESULTS_LABEL,
    "KVS_RESULTS_MOUNT": RESULTS_MOUNT,
    "KVS_INITRAMFS_MODULES": " ".join(INITRAMFS_MODULES),
}


def sh(names):
    """NAMES as a file for sh to source."""
    lines = ["# Made by the boot suite's host (tests/boot/interface.py); sourced by the guest."]
    for key, value in names.items():
        if "'" in value:
            raise ValueError(f"{key}: a quote in {value!r}")
        lines.append(f"{key}='{value}'")
    return "\n".join(lines) + "\n"
