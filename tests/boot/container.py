"""The amd64 machine of the boot suite: a Debian 12 root booted with systemd
as PID 1 in a container (systemd-nspawn), the package installed in it by
apt in a chroot, the harness's results in a directory of the host that the
container sees at /var/lib/kvs-boot/results.

The root (mmdebstrap minbase, machine.ROOT_PACKAGES and the package's
Depends) comes from tools/debian-root, cached under the machine cache and
made again when the archive has updated one of its packages."""

import contextlib
import os
import shutil
import signal
import subprocess
import time

from machine import (JOURNALD_PERSISTENT, PACKAGE_DEPENDS, ROOT_PACKAGES, TOP, BootOutcome, CannotRun, Failure, Guest,
                     build_probe, contained, harness_files, log, needs, remove_tree, run, signal_contained)

GUEST_RESULTS = "/var/lib/kvs-boot/results"
# Time for one boot, the steps and the power-off; a boot takes about a second.
BOOT_DEADLINE = 180


class Container:
    name = "amd64"
    cpus = 1
    test_timeout = 3
    # The price scenario's rounds: a round of every variant takes about 6 s.
    price_seconds = 60
    root_label = None
    setup_boots = 0  # the package is installed in a chroot
    probe_compiler = "g++"

    def __init__(self, cache, work):
        self.cache, self.work = cache, work
        self.installed = os.path.join(work, "installed")
        self.previous = os.path.join(work, "previous")

    def why_not_here(self):
        return needs(["systemd-nspawn", "mmdebstrap", "chroot", self.probe_compiler])

    def prepare(self, package):
        for cgroup in remove_stale_cgroups():
            log(f"removed {cgroup}, left by a run that is gone")
        base, built = self.root("root")
        # A container that cannot even start a program here (no namespaces in
        # a sandbox of the build machine's own, for one) cannot boot either.
        probe = subprocess.run(
            contained(["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--private-network",
                       "--directory", base, "--read-only", "/bin/true"]),
            stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if probe.returncode != 0:
            raise CannotRun(f"systemd-nspawn cannot run here: {probe.stderr.strip()}")
        self.install(base, package, build_probe(self.probe_compiler, self.work))
        remove_tree(self.installed)
        os.rename(base, self.installed)
        return built

    def prepare_previous(self, previous):
        base, _ = self.root("root-previous")
        self.install(base, previous, build_probe(self.probe_compiler, self.work))
        remove_tree(self.previous)
        os.rename(base, self.previous)

    def root(self, name):
        """A fresh Debian root in the work directory, from the cache:
        (its path, the seconds a build of the cached one took or None)."""
        base = os.path.join(self.work, name)
        remove_tree(base)
        if os.path.exists(base + ".packages"):
            os.remove(base + ".packages")
        started = time.monotonic()
        # Its output is kept for a failure, but a wait for another run that
        # holds the root is said at once.
        output = []
        with subprocess.Popen(
                [os.path.join(TOP, "tools/debian-root"), "boot-amd64", base, "--variant=minbase",
                 "--include=" + ",".join(ROOT_PACKAGES + PACKAGE_DEPENDS)],
                env=dict(os.environ, KVS_CACHE=self.cache), stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) as made:
            for line in made.stdout:
                output.append(line)
                if line.startswith("debian-root: waiting "):
                    log(line.rstrip("\n"))
        output = "".join(output)
        if made.returncode != 0:
            raise Failure(f"tools/debian-root exited {made.returncode}:\n{output[-4000:]}")
        return base, time.monotonic() - started if "debian-root: making" in output else None

    def install(self, root, package, probe):
        """apt install of the package in the root, as on a device: its
        Depends resolved and its maintainer scripts run. Then the harness,
        started by the boot once multi-user.target is reached."""
        os.makedirs(os.path.join(root, "tmp/kvs-package"))
        shutil.copy(package, os.path.join(root, "tmp/kvs-package"))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        log_path = os.path.join(self.work, os.path.basename(root) + ".apt.log")
        with open(log_path, "w") as out:
            status = subprocess.run(
                ["chroot", root, "apt-get", "install", "-y", "-q", "--no-install-recommends",
                 "/tmp/kvs-package/" + os.path.basename(package)],
                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT).returncode
        if status != 0:
            raise Failure(f"apt-get install of the package failed; see {log_path}")
        shutil.rmtree(os.path.join(root, "tmp/kvs-package"))
        files = harness_files(probe)
        files[JOURNALD_PERSISTENT[0]] = (JOURNALD_PERSISTENT[1].encode("utf-8"), 0o644)
        for guest, (text, mode) in files.items():
            write(root, guest, text, mode)
        wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants")
        os.makedirs(wants, exist_ok=True)
        os.symlink("/lib/systemd/system/kvs-boot-harness.service", os.path.join(wants, "kvs-boot-harness.service"))

    def guest(self, name, previous=False):
        return ContainerGuest(self, name, self.previous if previous else self.installed)


def cgroup_hierarchies():
    """The mount points of the hierarchies that track processes: the v2 one
    and systemd's named v1 one, where mounted; with each, the cgroup path
    mounted there."""
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            rest = fields[fields.index("-") + 1:]
            if rest[0] == "cgroup2":
                found.append(("", fields[4], fields[3]))
            elif rest[0] == "cgroup" and "name=systemd" in rest[2].split(","):
                found.append(("name=systemd", fields[4], fields[3]))
    return found


def process_cgroups():
    """The directories of this process's own cgroup in the hierarchies that
    track processes."""
    mine = {}
    with open("/proc/self/cgroup", encoding="utf-8") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            mine[controllers] = path
    found = []
    for key, mount_point, root in cgroup_hierarchies():
        if key in mine and os.path.relpath(mine[key], root) != os.pardir:
            found.append(os.path.normpath(os.path.join(mount_point, os.path.relpath(mine[key], root))))
    return found


def run_gone(cgroup_name):
    """Whether the run that made the boot cgroup cgroup_name
    (kvs-boot.PID....) has ended: its PID is free, or another program's."""
    try:
        pid = int(cgroup_name.split(".")[1])
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"boot-suite" not in f.read()
    except (IndexError, ValueError, OSError):
        return True


def remove_stale_cgroups():
    """Kills what is left in every boot cgroup whose run is gone (a run
    killed before it could remove its own), in both hierarchies, and removes
    the cgroup. Returns the cgroups removed."""
    stale = []
    for _, mount_point, _ in cgroup_hierarchies():
        for path, dirs, _ in os.walk(mount_point):
            stale += [os.path.join(path, d) for d in dirs if d.startswith("kvs-boot.") and run_gone(d)]
            dirs[:] = [d for d in dirs if not d.startswith("kvs-boot.")]
    for cgroup in stale:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pids = []
            for path, _, _ in os.walk(cgroup):
                with contextlib.suppress(OSError), open(os.path.join(path, "cgroup.procs")) as f:
                    pids += [int(p) for p in f.read().split()]
            if not pids:
                break
            for pid in pids:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            time.sleep(0.1)
        for path, _, _ in sorted(os.walk(cgroup), key=lambda entry: -len(entry[0])):
            with contextlib.suppress(OSError):
                os.rmdir(path)
    return [c for c in stale if not os.path.exists(c)]


class OwnCgroup:
    """A cgroup of one boot's own, under this process's: nspawn keeps the
    cgroup it is started in, and containers started side by side from one
    cgroup would share it, so that each one's systemd makes and removes the
    same unit cgroups as the others' (a unit then fails to start with status
    219, CGROUP). Where none can be made, the boot shares this process's."""

    def __init__(self, name):
        self.dirs = []
        for parent in process_cgroups():
            try:
                os.mkdir(os.path.join(parent, name))
                self.dirs.append(os.path.join(parent, name))
            except OSError:
                pass

    def enter(self):
        """In the child, before it runs nspawn."""
        for d in self.dirs:
            with open(os.path.join(d, "cgroup.procs"), "w") as f:
                f.write("0")

    def remove(self):
        for d in self.dirs:
            for top, _, _ in sorted(os.walk(d), key=lambda entry: -len(entry[0])):
                with contextlib.suppress(OSError):
                    os.rmdir(top)


def write(root, guest_path, data, mode=0o644):
    """Text or bytes into the root at guest_path."""
    path = os.path.join(root, guest_path.lstrip("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode("utf-8") if isinstance(data, str) else data)
    os.chmod(path, mode)


def labels(results):
    """{label: (inode, mtime)} of each label directory in results."""
    found = {}
    for entry in os.scandir(results):
        if entry.is_dir():
            st = entry.stat()
            found[entry.name] = (st.st_ino, st.st_mtime_ns)
    return found


class ContainerGuest(Guest):
    def __init__(self, machine, name, base):
        super().__init__(machine, name)
        self.root = os.path.join(self.dir, "root")
        run(["cp", "-a", "--reflink=auto", base, self.root])

    def put(self, files):
        for guest_path, text in files.items():
            write(self.root, guest_path, text)

    def boot_command(self, *extra):
        return [
            "systemd-nspawn", "--quiet", "--directory", self.root, "--boot",
            # PID 1 here is not systemd, and the cgroups are a v1 hybrid:
            # nspawn cannot register or make a scope, so it keeps its own.
            "--register=no", "--keep-unit",
            "--private-network", *extra,
        ]

    def shell(self, steps, interactive=True):
        """The shell in place of the harness, for this boot only, with the
        results bound in as for a boot: each label collected is one made
        or made again (a new directory) while the shell ran."""
        wants = os.path.join(self.root, "etc/systemd/system/multi-user.target.wants")
        os.remove(os.path.join(wants, "kvs-boot-harness.service"))
        os.symlink("/lib/systemd/system/kvs-boot-shell.service", os.path.join(wants, "kvs-boot-shell.service"))
        self.put({"/etc/kvs-boot/steps": steps or ""})
        before = labels(self.results)
        self.boots += 1
        cgroup = OwnCgroup(f"kvs-boot.{os.getpid()}.{os.path.basename(self.dir)}.shell")
        start = time.monotonic()
        try:
            subprocess.run(contained(self.boot_command(f"--bind={self.results}:{GUEST_RESULTS}",
                                                       "--console=" + ("interactive" if interactive else "read-only"))),
                           stdin=None if interactive else subprocess.DEVNULL, preexec_fn=cgroup.enter)
        finally:
            cgroup.remove()
        after = labels(self.results)
        collected = sorted((label for label, made in after.items() if before.get(label) != made),
                           key=lambda label: after[label][1])
        return BootOutcome(None, time.monotonic() - start, False), collected

    def boot(self, steps, cut_after=None):
        if steps is None or cut_after is not None:
            raise Failure("a container shares the host's file system: there is no power to cut")
        self.put({"/etc/kvs-boot/steps": steps})
        done = os.path.join(self.results, "done")
        if os.path.exists(done):
            os.remove(done)
        self.boots += 1
        console = os.path.join(self.dir, f"console-{self.boots}.log")
        cmd = self.boot_command(f"--bind={self.results}:{GUEST_RESULTS}")
        start = time.monotonic()
        cgroup = OwnCgroup(f"kvs-boot.{os.getpid()}.{os.path.basename(self.dir)}.{self.boots}")
        try:
            with open(console, "wb") as out:
                proc = subprocess.Popen(contained(cmd), stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT, preexec_fn=cgroup.enter)
                try:
                    proc.wait(BOOT_DEADLINE)
                except subprocess.TimeoutExpired:
                    signal_contained(proc, signal.SIGTERM)  # a clean power-off, as on SIGTERM
                    try:
                        proc.wait(30)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()
        finally:
            cgroup.remove()
        seconds = time.monotonic() - start
        status = ""
        if os.path.exists(done):
            with open(done, encoding="utf-8") as f:
                status = f.read().strip()
        steps_log = os.path.join(self.dir, f"steps-{self.boots}.log")
        if os.path.exists(os.path.join(self.results, "steps.log")):
            shutil.copy(os.path.join(self.results, "steps.log"), steps_log)
        if status != "status=0":
            raise Failure(f"boot {self.boots} did not complete its steps ({status or 'no result'},"
                          f" nspawn status {proc.returncode}); console in {console}, steps in {steps_log}")
        return BootOutcome(console, seconds, False)
