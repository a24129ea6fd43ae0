"""What every machine of the boot suite does for the driver (boot-suite), and
what the machines share.

A machine kind (container.py, emulated_arm.py) is a class with:

    name                 the Debian architecture it boots ("amd64", "armhf")
    cpus                 the host CPUs one of its boots keeps busy
    test_timeout         the start timeout, in seconds, that the endless run
                         meets: long enough for the unit's sandbox to be set
                         up and the command to start there
    price_seconds        the time budget of the price scenario's rounds
    root_label           the label of its root file system, or None
    setup_boots          the boots prepare() takes
    probe_compiler       the C++ compiler whose -static programs run there
    why_not_here()       why this host cannot run it, or None
    prepare(package)     builds or reuses the cached machine, builds the
                         sandbox probe (build_probe) and installs the
                         package and the harness into a copy of it in the
                         work directory; may raise CannotRun; returns the
                         seconds a build of the cached machine took, or
                         None when it was cached
    prepare_previous(previous)
                         the same with the package PREVIOUS (an older
                         release), in another copy, after prepare
    guest(name, previous=False)
                         a fresh copy of the installed machine, or of the
                         one with the previous release, a Guest

and its guests (subclasses of Guest below) have:

    put(files)           {guest path: text or bytes} written into the
                         machine before its next boot (mode 0644, root's,
                         parents made)
    boot(steps, cut_after=None)
                         boots it once: kvs-boot-harness runs the steps (sh)
                         after multi-user.target and powers off; with steps
                         None no harness runs, and the boot is cut (the
                         machine killed, its disk kept as it was) when a
                         console line matches cut_after. Returns a
                         BootOutcome.
    shell(steps, interactive=True)
                         boots it with a root shell on the console, the
                         caller's terminal, in place of the harness, where
                         the harness would run the steps (sh, or None):
                         they are in /etc/kvs-boot/steps and the results
                         reach the host as a boot's do; not interactive,
                         the shell reads interface.SHELL_INPUT, put in beforehand.
                         Returns (a BootOutcome, the labels collected)
    results              the directory of every "collect LABEL" so far
    discard()            removes the copy

Every boot that does not end as asked raises Failure.
"""

import collections
import contextlib
import fcntl
import os
import shutil

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
import kvs_check
import interface

HERE = boot_env.HERE
TOP = boot_env.TOP

HARNESS = os.path.join(HERE, "harness")

DEFAULT_CACHE = "/var/cache/kestrune-video-sync"
SUITE = "bookworm"
# What every machine's root holds besides Debian's minbase: systemd as PID
# 1, and the package's Depends, so that a machine without network installs
# it as one with network does.
ROOT_PACKAGES = ["systemd", "systemd-sysv", "dbus"]
PACKAGE_DEPENDS = ["libc6", "libglib2.0-0"]
# The harness in the guest: (file of ../harness, where it goes, mode).
HARNESS_FILES = [
    ("kvs-boot-harness", "/usr/lib/kvs-boot/kvs-boot-harness", 0o755),
    ("kvs-boot-harness.service", "/lib/systemd/system/kvs-boot-harness.service", 0o644),
    ("kvs-sandbox-probe-plain.service", "/lib/systemd/system/kvs-sandbox-probe-plain.service", 0o644),
    ("kvs-boot-shell.service", "/lib/systemd/system/kvs-boot-shell.service", 0o644),
    ("kvs-boot-shell-rc", "/usr/lib/kvs-boot/shell-rc", 0o644),
]
# The sandbox probe, built for each run (build_probe).
PROBE_SOURCE = os.path.join(HERE, "probe", "kvs-sandbox-probe.cpp")
# The scenarios' step files, each NAME.sh.
STEPS = os.path.join(HERE, "steps")
JOURNALD_PERSISTENT = ("/etc/systemd/journald.conf.d/kvs-boot.conf", "[Journal]\nStorage=persistent\n")

# What one boot came to: its console log, the seconds it took, and whether
# it was cut.
BootOutcome = collections.namedtuple("BootOutcome", "console seconds cut")


IN_NAMESPACE = os.path.join(TOP, "tools", "in-namespace")


def contained(cmd):
    """cmd as the first process of a mount and PID namespace of this run's
    own (tools/in-namespace): when this process dies, however it dies, the
    kernel kills it and everything it started. A parent-death signal on
    nspawn itself would leave the container's payload running, and one asked
    for from a thread of the pool fires when that thread ends. This process
    names itself (--caller), so that one killed before the wrapper looks for
    its caller is not missed."""
    return [IN_NAMESPACE, "--caller", str(os.getpid())] + cmd


def signal_contained(proc, sig):
    """Sends sig to the command that proc, a contained() process, started:
    unshare, which stands between, keeps SIGTERM and SIGINT blocked for
    itself and forwards nothing."""
    try:
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children", encoding="utf-8") as f:
            children = [int(pid) for pid in f.read().split()]
    except OSError:
        children = []
    for pid in children:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, sig)


def remove_tree(path):
    """Removes path and all below it, unless something is mounted there
    (tools/remove-tree): a root or a work directory that a killed run left
    with a mount in it is never emptied through that mount."""
    result = kvs_check.run(os.path.join(TOP, "tools", "remove-tree"), path, check=False, merge=True)
    if result.returncode != 0:
        raise Failure(result.stdout.strip())


class Failure(Exception):
    pass


class CannotRun(Exception):
    """This host cannot boot the machine at all (a skip, outside CI)."""


def log(text):
    print(text, flush=True)


def run(cmd, **kwargs):
    """Runs cmd and returns its output; raises Failure with the output's end
    when it fails."""
    try:
        return kvs_check.run(*cmd, merge=True, **kwargs).stdout or ""
    except kvs_check.CommandFailed as e:
        raise Failure(str(e)) from None


class CacheLock:
    """The lock of one entry of the machine cache, ENTRY.lock beside it: held
    while the entry is built, copied or removed, so that no run copies one
    that another is building or replacing, and no run waits on another
    entry's builder. Its holder writes into it what it does, so that a run
    that has to wait can say once what it waits for and why. The file goes
    with its entry (remove_entry): a run that waited on the removed file
    takes the entry's new one instead."""

    def __init__(self, entry, what):
        self.entry, self.what = entry, what
        self.path = entry + ".lock"
        self.fd = None

    def take(self, wait=True):
        """Takes the lock, waiting for its holder when WAIT; returns whether
        it is held."""
        said = False
        while True:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                if not wait:
                    os.close(fd)
                    return False
                if not said:
                    holder = os.pread(fd, 256, 0).decode(errors="replace").strip()
                    log(f"waiting for {self.what} {self.entry}: {holder or 'another run holds its lock'}")
                    said = True
                fcntl.flock(fd, fcntl.LOCK_EX)
            try:
                current = os.stat(self.path).st_ino == os.fstat(fd).st_ino
            except FileNotFoundError:
                current = False
            if current:
                self.fd = fd
                return True
            os.close(fd)

    def holding(self, doing):
        """What the holder does, for a run that waits ("builds it")."""
        text = f"run {os.getpid()} {doing}\n".encode()
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, text, 0)

    def remove_entry(self):
        """The lock file, once the holder has removed its entry."""
        os.unlink(self.path)

    def release(self):
        os.close(self.fd)
        self.fd = None

    def __enter__(self):
        os.makedirs(os.path.dirname(self.entry), exist_ok=True)
        self.take()
        return self

    def __exit__(self, *_):
        self.release()


class Guest:
    """What every guest has: its directory in the machine's work directory,
    made afresh, the results in it, the boots so far."""

    def __init__(self, machine, name):
        self.machine = machine
        self.dir = os.path.join(machine.work, name)
        self.results = os.path.join(self.dir, "results")
        self.boots = 0
        remove_tree(self.dir)
        os.makedirs(self.results)

    def discard(self):
        remove_tree(self.dir)


def needs(tools):
    """Why a machine that needs root and these tools cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    missing = [tool for tool in tools if not shutil.which(tool)]
    return f"{', '.join(missing)} not installed" if missing else None


def build_probe(compiler, work):
    """The sandbox probe compiled -static for the machine into the run's
    work directory, once: it runs where the unit has no shell, no libraries
    and no /proc. The previous release's machine takes the one its release's
    machine was prepared with, in the same work directory, which the first
    preparation found empty. Returns its path."""
    out = os.path.join(work, "kvs-sandbox-probe")
    if os.path.exists(out):
        return out
    run([compiler, "-std=c++17", "-static", "-O2", "-Wall", "-Wextra", "-o", out, PROBE_SOURCE])
    return out


def harness_files(probe):
    """{guest path: (bytes, mode)} of the harness, with the probe built at
    PROBE."""
    files = {}
    for name, guest, mode in HARNESS_FILES:
        with open(os.path.join(HARNESS, name), "rb") as f:
            files[guest] = (f.read(), mode)
    with open(probe, "rb") as f:
        files[interface.PROBE] = (f.read(), 0o755)
    for name in sorted(os.listdir(STEPS)):
        if name.endswith(".sh"):
            files[f"{interface.STEPS_DIR}/{name}"] = (read_bytes(os.path.join(STEPS, name)), 0o644)
    files[interface.HARNESS_NAMES_FILE] = (interface.sh(interface.HARNESS_NAMES).encode("utf-8"), 0o644)
    return files


read, read_bytes = kvs_check.read, kvs_check.read_bytes
