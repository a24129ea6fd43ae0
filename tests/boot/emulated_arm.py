"""The armhf machine of the boot suite: qemu-system-arm -M virt (Cortex-A15,
1 GiB, two virtio disks, no network) with Debian 12's armmp-lpae kernel,
booting a real ext4 root that its initrd checks before mounting it.

The image is built once and cached (see README.md, "The emulated ARM
machine"), keyed by its package list, the kernel package and the scripts of
arm-guest/. Each run copies it under the image's lock and installs the
package with apt in a boot of its own (init=kvs-boot-check, no systemd);
every scenario boots a copy of that. Each boot gets a small ext4 disk of its
own, labelled kvsresults, that brings the steps in and the harness's
results out; files put into the machine before a boot are written into its
root image with debugfs."""

import glob
import gzip
import hashlib
import itertools
import json
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import interface
from machine import (HERE, JOURNALD_PERSISTENT, PACKAGE_DEPENDS, ROOT_PACKAGES, SUITE, BootOutcome, CacheLock, Failure,
                     Guest, build_probe, contained, harness_files, log, needs, run)

GUEST = os.path.join(HERE, "arm-guest")
KERNEL_META = "linux-image-armmp-lpae:armhf"
# What the image holds besides debootstrap's minbase and what every machine
# holds: udev (so that systemd sees the disks its fstab names), the kernel
# package's own Depends (its postinst builds the initrd) and e2fsprogs for
# the boot's fsck. The package's Depends come last.
IMAGE_PACKAGES = ROOT_PACKAGES + ["udev", "kmod", "linux-base", "initramfs-tools", "e2fsprogs"] + PACKAGE_DEPENDS
INITRAMFS_MODULES = interface.INITRAMFS_MODULES
ROOT_LABEL = interface.ROOT_LABEL
RESULTS_LABEL = interface.RESULTS_LABEL
# The names the image is made from, as the guest's scripts source them.
IMAGE_NAMES = interface.sh(interface.IMAGE_NAMES)
IMAGE_SIZE = "3G"
IMAGE_BUILD_TIMEOUT = 2400
BOOT_TIMEOUT = 600
# The image files a run copies out of the cache.
IMAGE_FILES = ["rootfs.img", "vmlinuz", "initrd.img"]
# The copy of the root that gets the previous release instead.
PREVIOUS_ROOTFS = "previous-rootfs.img"

# What the install boot runs (arm-guest/kvs-boot-check runs a results
# disk's "scenario").
INSTALL_SCENARIO = os.path.join(HERE, "steps", "arm-install.sh")
# A boot that is cut sends every record to the console as well, so that the
# host sees the moment to cut.
CONSOLE_RECORDS = "systemd.journald.forward_to_console=1 systemd.journald.max_level_console=debug"


def apt_mirror():
    """The Debian archive apt on this machine uses for the release itself
    (not -updates or -security), from apt's own configuration."""
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path, encoding="utf-8") as f:
            for stanza in re.split(r"\n\s*\n", f.read()):
                fields = dict(re.findall(r"(?m)^(\S+):\s*(.*)$", stanza))
                if "deb" in fields.get("Types", "deb").split() and SUITE in fields.get("Suites", "").split():
                    if fields.get("URIs"):
                        return fields["URIs"].split()[0]
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    m = re.match(rf"\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+{SUITE}\s", line)
                    if m:
                        return m.group(1)
    raise Failure(f"apt has no source for {SUITE}")


def kernel_package():
    """The versioned kernel package the meta package currently depends on,
    and its version: a security update changes both."""
    try:
        out = run(["apt-cache", "show", "--no-all-versions", KERNEL_META])
    except Failure:
        # A machine whose package lists were never fetched.
        run(["apt-get", "update", "-q"])
        out = run(["apt-cache", "show", "--no-all-versions", KERNEL_META])
    m = re.search(r"^Depends:.*?(linux-image-\S+-armmp-lpae) \(= ([^)]+)\)", out, re.M)
    if not m:
        raise Failure(f"cannot tell the kernel package from:\n{out}")
    return m.group(1), m.group(2)


def image_key(kernel):
    """What the image is made from: the kernel, the package list, the names
    its scripts source and the scripts themselves."""
    digest = hashlib.sha256()
    digest.update(f"{kernel[0]} {kernel[1]}\n{' '.join(IMAGE_PACKAGES)}\n{IMAGE_NAMES}".encode())
    for name in ["initramfs-init", "stage2", "kvs-boot-check"]:
        with open(os.path.join(GUEST, name), "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()[:16]


def write_cpio(path, root):
    """A gzip'd newc archive of the tree under root, owned by root."""
    inodes = itertools.count(1)

    def entry(out, name, mode, data=b""):
        namez = name.encode() + b"\0"
        fields = [next(inodes), mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(namez), 0]
        out.write(("070701" + "".join(f"{v:08x}" for v in fields)).encode() + namez)
        out.write(b"\0" * ((4 - (110 + len(namez)) % 4) % 4))
        out.write(data)
        out.write(b"\0" * ((4 - len(data) % 4) % 4))

    with gzip.open(path, "wb") as out:
        for top, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(dirs + files):
                full = os.path.join(top, name)
                rel = os.path.relpath(full, root)
                st = os.lstat(full)
                if stat.S_ISLNK(st.st_mode):
                    entry(out, rel, st.st_mode, os.readlink(full).encode())
                elif stat.S_ISDIR(st.st_mode):
                    entry(out, rel, st.st_mode)
                else:
                    with open(full, "rb") as f:
                        entry(out, rel, st.st_mode, f.read())
        entry(out, "TRAILER!!!", 0)


def make_initramfs(path, kernel_tree, busybox_tree, work):
    tree = os.path.join(work, "initramfs")
    for d in ["bin", "proc", "dev", "newroot", "modules"]:
        os.makedirs(os.path.join(tree, d))
    shutil.copy(os.path.join(busybox_tree, "bin", "busybox"), os.path.join(tree, "bin"))
    for applet in ["sh", "mount", "umount", "insmod", "sed", "findfs", "sleep", "switch_root", "echo"]:
        os.symlink("busybox", os.path.join(tree, "bin", applet))
    for module in INITRAMFS_MODULES:
        found = glob.glob(os.path.join(kernel_tree, f"lib/modules/*/kernel/**/{module}.ko"), recursive=True)
        if len(found) != 1:
            raise Failure(f"kernel module {module}: {found or 'not found'}")
        shutil.copy(found[0], os.path.join(tree, "modules"))
    shutil.copy(os.path.join(GUEST, "initramfs-init"), os.path.join(tree, "init"))
    with open(os.path.join(tree, "image-names"), "w", encoding="utf-8") as f:
        f.write(IMAGE_NAMES)
    write_cpio(path, tree)


def fsck(image):
    """Replays the journal and repairs what a machine left behind; exit
    status 1 is "errors corrected"."""
    result = subprocess.run(["e2fsck", "-fy", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode not in (0, 1):
        raise Failure(f"e2fsck of {image} exited {result.returncode}:\n{result.stdout}")


def root_command_line(append):
    """The kernel's command line for a boot of the root image."""
    return f"root=LABEL={ROOT_LABEL} ro panic=5 {append}"


def qemu_command(kernel, initrd, disks, append, smp, instruction_time, console_log=None):
    """The machine, its console on qemu's standard input and output (and
    written to console_log as well, where given)."""
    if instruction_time:
        smp = 1
    serial = ["-chardev", f"stdio,id=console,logfile={console_log}", "-serial", "chardev:console"] if console_log \
        else ["-serial", "stdio"]
    cmd = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-smp", str(smp), "-m", "1024",
           *(["-icount", "shift=1,sleep=off"] if instruction_time else []),
           "-display", "none", "-monitor", "none", *serial, "-nic", "none", "-no-reboot",
           "-kernel", kernel, "-initrd", initrd, "-append", "console=ttyAMA0 " + append]
    for i, disk in enumerate(disks):
        cmd += ["-drive", f"file={disk},format=raw,if=none,id=disk{i}", "-device", f"virtio-blk-device,drive=disk{i}"]
    return cmd


def qemu(kernel, initrd, disks, append, console_log, timeout, cut_after=None, smp=2, instruction_time=False):
    """Boots until the machine powers off, or until a console line matches
    cut_after, when qemu is killed at once: a power cut. Returns the
    console text and the seconds the boot took. With instruction_time the
    guest's clock counts instructions (2 ns each) on one CPU, and stands
    still while the guest is idle."""
    cmd = qemu_command(kernel, initrd, disks, append, smp, instruction_time)
    start = time.monotonic()
    text, pending, cut = [], b"", False
    with open(console_log, "wb") as logf:
        proc = subprocess.Popen(contained(cmd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            fd = proc.stdout.fileno()
            while not cut:
                left = start + timeout - time.monotonic()
                if left <= 0:
                    raise Failure(f"no power-off within {timeout} s; console: {console_log}")
                ready, _, _ = select.select([fd], [], [], min(left, 5))
                if not ready:
                    continue
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                logf.write(chunk)
                logf.flush()
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    line = line.decode(errors="replace").rstrip("\r")
                    text.append(line)
                    if cut_after and re.search(cut_after, line):
                        proc.send_signal(signal.SIGKILL)
                        cut = True
                        break
        finally:
            if proc.poll() is None and not cut:
                proc.kill()
            proc.wait()
            # The kill reaches qemu through unshare's parent-death signal,
            # a moment later: its end of the console closes when it is gone,
            # and only then is its disk as the cut left it.
            while os.read(proc.stdout.fileno(), 65536):
                pass
    if cut_after and not cut:
        raise Failure(f"the console never showed {cut_after!r}; console: {console_log}")
    if not cut and proc.returncode != 0:
        raise Failure(f"qemu exited {proc.returncode}; console: {console_log}")
    return "\n".join(text), time.monotonic() - start


def build_image(key_dir, kernel, work):
    """The cached image: rootfs.img (ext4, labelled kvsroot), vmlinuz and
    Debian's initrd.img from it. A foreign debootstrap first stage here; its
    second stage and the kernel package, whose postinst builds the initrd,
    in the machine itself, booted once with an initramfs of our own."""
    # Built in a directory of its own, renamed into place when whole: a run
    # killed meanwhile leaves no half-built image under the key, and the
    # next build's prune_cache removes what it left.
    tmp = tempfile.mkdtemp(prefix=os.path.basename(key_dir) + ".new.", dir=os.path.dirname(key_dir))
    dl = os.path.join(tmp, "download")
    os.makedirs(dl)
    log(f"building the image (kernel {kernel[0]} {kernel[1]})")
    # apt-get download writes as root where _apt cannot; that is only a notice.
    run(["apt-get", "download", "-q", f"{kernel[0]}:armhf={kernel[1]}", "busybox-static:armhf"], cwd=dl)
    kernel_deb = glob.glob(os.path.join(dl, kernel[0] + "_*.deb"))[0]
    busybox_deb = glob.glob(os.path.join(dl, "busybox-static_*.deb"))[0]
    kernel_tree = os.path.join(tmp, "kernel")
    busybox_tree = os.path.join(tmp, "busybox")
    run(["dpkg-deb", "-x", kernel_deb, kernel_tree])
    run(["dpkg-deb", "-x", busybox_deb, busybox_tree])

    root = os.path.join(tmp, "root")
    run(["debootstrap", "--foreign", "--arch=armhf", "--variant=minbase", "--include=" + ",".join(IMAGE_PACKAGES),
         SUITE, root, apt_mirror()])
    shutil.copy(kernel_deb, os.path.join(root, "var/tmp"))
    shutil.copy(os.path.join(GUEST, "stage2"), os.path.join(root, "kvs-stage2"))
    os.makedirs(os.path.join(root, "usr/local/sbin"), exist_ok=True)
    shutil.copy(os.path.join(GUEST, "kvs-boot-check"), os.path.join(root, "usr/local/sbin"))
    names = os.path.join(root, interface.IMAGE_NAMES_FILE.lstrip("/"))
    os.makedirs(os.path.dirname(names), exist_ok=True)
    with open(names, "w", encoding="utf-8") as f:
        f.write(IMAGE_NAMES)
    os.makedirs(os.path.join(root, interface.RESULTS_MOUNT.lstrip("/")), exist_ok=True)

    image = os.path.join(tmp, "rootfs.img")
    run(["mkfs.ext4", "-q", "-L", ROOT_LABEL, "-d", root, image, IMAGE_SIZE])
    shutil.rmtree(root)
    vmlinuz = glob.glob(os.path.join(kernel_tree, "boot/vmlinuz-*"))[0]
    first_initrd = os.path.join(tmp, "initramfs.gz")
    make_initramfs(first_initrd, kernel_tree, busybox_tree, tmp)
    shutil.copy(vmlinuz, os.path.join(tmp, "vmlinuz"))

    console_log = os.path.join(work, "console-image.log")
    console, took = qemu(os.path.join(tmp, "vmlinuz"), first_initrd, [image],
                         f"root=LABEL={ROOT_LABEL} rw init=/kvs-stage2", console_log, IMAGE_BUILD_TIMEOUT)
    m = re.search(r"kvs-image: READY /boot/(initrd\.img-\S+)", console)
    if not m:
        raise Failure(f"the image's second stage failed; console: {console_log}")
    log(f"second stage and kernel install: {took:.0f} s")
    # Should the root not have been made read-only in time, e2fsck replays
    # its journal before debugfs reads from it.
    fsck(image)
    run(["e2fsck", "-fn", image])
    initrd = os.path.join(tmp, "initrd.img")
    run(["debugfs", "-R", f"dump /boot/{m.group(1)} {initrd}", image])
    if not os.path.exists(initrd) or os.path.getsize(initrd) == 0:
        raise Failure(f"no /boot/{m.group(1)} in the image")
    for d in [dl, kernel_tree, busybox_tree, os.path.join(tmp, "initramfs")]:
        shutil.rmtree(d)
    os.remove(first_initrd)
    with open(os.path.join(tmp, "image.json"), "w") as f:
        json.dump({"kernel": kernel, "packages": IMAGE_PACKAGES, "build_seconds": took}, f)
    shutil.rmtree(key_dir, ignore_errors=True)  # an image without its image.json is no image
    os.rename(tmp, key_dir)
    prune_cache(os.path.dirname(key_dir), key_dir, kernel)


# An entry of the image cache: armhf-KEY, its lock armhf-KEY.lock, and the
# directories armhf-KEY.new.* its builders build it in.
CACHE_ENTRY = re.compile(r"(armhf-[0-9a-f]{16})(\.new\..+|\.lock)?")


def prune_cache(cache, newest, kernel, keep=2):
    """Drops the images of another kernel (it has left the archive), and of
    this kernel all but the ones used last: two trees of the project on one
    machine (a CI clone beside a developer's) may want different images,
    and should not rebuild each other's every time. Runs with NEWEST's lock
    held. Every other entry is pruned under its own lock, taken without
    waiting: one whose lock another run holds is in use (built, copied)
    and stays whole, the directory that run builds in among it. A build
    directory of an entry whose lock is free, or of NEWEST, is a killed or
    failed run's, and goes."""
    entries = {}
    for path in glob.glob(os.path.join(cache, "armhf-*")):
        m = CACHE_ENTRY.fullmatch(os.path.basename(path))
        if m:
            entries.setdefault(os.path.join(cache, m.group(1)), []).append(path)
    same_kernel = []
    for entry, paths in sorted(entries.items()):
        builds = [p for p in paths if ".new." in os.path.basename(p)]
        if entry == newest:
            for build in builds:
                shutil.rmtree(build, ignore_errors=True)
            continue
        lock = CacheLock(entry, "the image")
        if not lock.take(wait=False):
            continue
        try:
            for build in builds:
                shutil.rmtree(build, ignore_errors=True)
            try:
                with open(os.path.join(entry, "image.json")) as f:
                    entry_kernel = json.load(f).get("kernel")
            except (OSError, ValueError):
                entry_kernel = None  # half-built, or not ours
            if entry_kernel == list(kernel):
                same_kernel.append(entry)
            else:
                remove_entry(entry, lock)
        finally:
            lock.release()
    same_kernel.sort(key=os.path.getmtime, reverse=True)
    for entry in same_kernel[keep - 1:]:
        lock = CacheLock(entry, "the image")
        if lock.take(wait=False):
            try:
                remove_entry(entry, lock)
            finally:
                lock.release()


def remove_entry(entry, lock):
    """An image and its lock file, with the lock held."""
    shutil.rmtree(entry, ignore_errors=True)
    lock.remove_entry()


def copy_image(source, target):
    run(["cp", "--sparse=always", "--reflink=auto", source, target])


class EmulatedArm:
    name = "armhf"
    cpus = 2  # -smp 2
    # Set by boot-suite --instruction-time: see qemu().
    instruction_time = False
    # The unit's sandbox alone takes up to 4 s to set up under emulation.
    test_timeout = 10
    # The price scenario's rounds: a round of every variant takes about 45 s
    # under emulation, and real time there swings by a fifth from run to
    # run, so the median within rounds needs about 5 of them to say where a
    # unit stands against the reference.
    price_seconds = 240
    root_label = ROOT_LABEL
    setup_boots = 1  # the package is installed in a boot without systemd
    # Its static libc comes with libc6-dev-armhf-cross.
    probe_compiler = "arm-linux-gnueabihf-g++"

    def __init__(self, cache, work):
        self.cache, self.work = cache, work
        self.image = os.path.join(work, "image")

    def why_not_here(self):
        why = needs(["qemu-system-arm", "debootstrap", "mkfs.ext4", "debugfs", "e2fsck", "apt-get", "dpkg-deb",
                     self.probe_compiler])
        if why:
            return why
        probe = subprocess.run(["qemu-system-arm", "-M", "help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
        if probe.returncode != 0 or not re.search(r"(?m)^virt\b", probe.stdout):
            return "qemu-system-arm cannot emulate -M virt here"
        return None

    def prepare(self, package):
        """The image for the current kernel, built into the cache when it has
        none, copied out of it under the lock: a boot never uses the cache
        itself, so another run may replace or prune it meanwhile."""
        shutil.rmtree(self.image, ignore_errors=True)
        os.makedirs(self.image)
        built = self.copy_cached({name: name for name in IMAGE_FILES}, build=True)
        self.install(package, build_probe(self.probe_compiler, self.work), "rootfs.img")
        return built

    def prepare_previous(self, previous):
        """A root of the same image, from the cache, for the previous
        release."""
        self.copy_cached({"rootfs.img": PREVIOUS_ROOTFS})
        self.install(previous, build_probe(self.probe_compiler, self.work), PREVIOUS_ROOTFS)

    def copy_cached(self, names, build=False):
        """Copies the cached image's files {name: name in the run's image};
        builds the image first where BUILD allows it. Returns the seconds
        that took, or None when the image was cached."""
        kernel = kernel_package()
        cache = os.path.join(self.cache, "boot-armhf")
        key_dir = os.path.join(cache, "armhf-" + image_key(kernel))
        built = None
        with CacheLock(key_dir, "the image") as lock:
            if not os.path.exists(os.path.join(key_dir, "image.json")):
                if not build:
                    raise Failure(f"the machine cache has no image {key_dir} (any more)")
                lock.holding("builds it")
                started = time.monotonic()
                build_image(key_dir, kernel, self.work)
                built = time.monotonic() - started
            else:
                os.utime(key_dir)  # the images used last are the ones kept
            lock.holding("copies it")
            for name, copy in names.items():
                copy_image(os.path.join(key_dir, name), os.path.join(self.image, copy))
        log(f"{self.name}: image {key_dir} ({'built' if built else 'cached'})")
        return built

    def install(self, package, probe, rootfs):
        """The package installed offline with apt, with the harness, into
        the image's ROOTFS before the machine ever booted with it."""
        name = os.path.splitext(rootfs)[0]
        disk = os.path.join(self.work, f"{name}.install.results.img")
        tree = tempfile.mkdtemp(dir=self.work)
        try:
            os.makedirs(os.path.join(tree, "results"))
            shutil.copy(INSTALL_SCENARIO, os.path.join(tree, "scenario"))
            shutil.copy(package, tree)
            files = {guest: data for guest, (data, _) in harness_files(probe).items()}
            files[JOURNALD_PERSISTENT[0]] = JOURNALD_PERSISTENT[1].encode("utf-8")
            for guest, data in files.items():
                path = os.path.join(tree, "files", guest.lstrip("/"))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(data)
            run(["mkfs.ext4", "-q", "-L", RESULTS_LABEL, "-d", tree, disk, "64M"])
        finally:
            shutil.rmtree(tree)
        console = os.path.join(self.work, f"{name}.install.console.log")
        _, took = self.boot_image(os.path.join(self.image, rootfs), disk, "init=/usr/local/sbin/kvs-boot-check",
                                  console)
        log(f"{self.name}: install boot of {os.path.basename(package)} {took:.0f} s")
        out = read_results(disk, os.path.join(self.work, f"{name}.install"))
        if not os.path.exists(os.path.join(out, "install", "done")):
            raise Failure(f"the install boot did not finish; console: {console}")
        with open(os.path.join(out, "install", "apt.log")) as f:
            apt_log = f.read()
        if "apt-get exited 0" not in apt_log:
            raise Failure(f"apt-get install of the package failed:\n{apt_log[-3000:]}")
        with open(os.path.join(out, "install", "is-enabled")) as f:
            log(f"{self.name}: after install the unit is {f.read().strip()}")

    def boot_image(self, rootfs, results_disk, append, console, cut_after=None):
        return qemu(os.path.join(self.image, "vmlinuz"), os.path.join(self.image, "initrd.img"),
                    [rootfs, results_disk], root_command_line(append), console,
                    BOOT_TIMEOUT, cut_after=cut_after, smp=self.cpus, instruction_time=self.instruction_time)

    def guest(self, name, previous=False):
        return ArmGuest(self, name, PREVIOUS_ROOTFS if previous else "rootfs.img")


def read_results(disk, out):
    """The /results of a results disk, copied to OUT/results."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    # A disk read before its journal is replayed may show stale blocks.
    fsck(disk)
    run(["debugfs", "-R", f"rdump /results {out}", disk])
    return os.path.join(out, "results")


class ArmGuest(Guest):
    def __init__(self, machine, name, base):
        super().__init__(machine, name)
        self.rootfs = os.path.join(self.dir, "rootfs.img")
        copy_image(os.path.join(machine.image, base), self.rootfs)

    def put(self, files):
        """Written into the root image with debugfs, each file read back:
        debugfs reports a failed command on its output, not in its status."""
        fsck(self.rootfs)
        staged = tempfile.mkdtemp(dir=self.dir)
        commands = []
        files = {path: data.encode("utf-8") if isinstance(data, str) else data for path, data in files.items()}
        for i, (guest_path, data) in enumerate(files.items()):
            source = os.path.join(staged, str(i))
            with open(source, "wb") as f:
                f.write(data)
            os.chmod(source, 0o644)
            parts = guest_path.strip("/").split("/")
            commands += [f"mkdir /{'/'.join(parts[:n])}" for n in range(1, len(parts))]
            commands += [f"rm {guest_path}", f"write {source} {guest_path}"]
        script = os.path.join(staged, "commands")
        with open(script, "w") as f:
            f.write("\n".join(commands) + "\n")
        run(["debugfs", "-w", "-f", script, self.rootfs])
        for guest_path, data in files.items():
            got = subprocess.run(["debugfs", "-R", f"cat {guest_path}", self.rootfs], capture_output=True).stdout
            if got != data:
                raise Failure(f"debugfs did not write {guest_path} into {self.rootfs}")
        shutil.rmtree(staged)

    def results_disk(self, name, steps):
        """A results disk for one boot, the steps on it (None: none)."""
        tree = os.path.join(self.dir, name + ".tree")
        os.makedirs(os.path.join(tree, "results"))
        if steps is not None:
            with open(os.path.join(tree, "steps"), "w") as f:
                f.write(steps)
        disk = os.path.join(self.dir, name + ".results.img")
        run(["mkfs.ext4", "-q", "-L", RESULTS_LABEL, "-d", tree, disk, "64M"])
        shutil.rmtree(tree)
        return disk

    def keep_results(self, out):
        """Every label of a boot's results OUT moved among those collected
        so far, in one place as in a container; returns the labels."""
        labels = sorted(os.listdir(out), key=lambda label: os.path.getmtime(os.path.join(out, label)))
        for label in labels:
            target = os.path.join(self.results, label)
            if os.path.isdir(target):
                shutil.rmtree(target)
            elif os.path.exists(target):
                os.remove(target)
            shutil.move(os.path.join(out, label), target)
        return labels

    def shell(self, steps, interactive=True):
        """The shell in place of the harness, with a results disk of its
        own as a boot has, read back once the machine powered off."""
        m = self.machine
        self.boots += 1
        name = f"boot-{self.boots}"
        disk = self.results_disk(name, steps or "")
        console = os.path.join(self.dir, f"console-{self.boots}.log")
        start = time.monotonic()
        subprocess.run(contained(qemu_command(
            os.path.join(m.image, "vmlinuz"), os.path.join(m.image, "initrd.img"), [self.rootfs, disk],
            root_command_line("systemd.wants=kvs-boot-shell.service"), m.cpus,
            m.instruction_time, console_log=console)), stdin=None if interactive else subprocess.DEVNULL)
        seconds = time.monotonic() - start
        out = read_results(disk, os.path.join(self.dir, name))
        os.remove(disk)
        collected = [label for label in self.keep_results(out) if os.path.isdir(os.path.join(self.results, label))]
        shutil.rmtree(os.path.join(self.dir, name))
        return BootOutcome(console, seconds, False), collected

    def boot(self, steps, cut_after=None):
        if steps is None and cut_after is None:
            raise Failure("a boot without the harness never powers off: it must be cut")
        self.boots += 1
        name = f"boot-{self.boots}"
        disk = self.results_disk(name, steps)
        console = os.path.join(self.dir, f"console-{self.boots}.log")
        append = "systemd.wants=kvs-boot-harness.service" if steps is not None else ""
        if cut_after:
            append += " " + CONSOLE_RECORDS
        _, seconds = self.machine.boot_image(self.rootfs, disk, append, console, cut_after=cut_after)
        if steps is None:
            os.remove(disk)
            return BootOutcome(console, seconds, cut_after is not None)
        out = read_results(disk, os.path.join(self.dir, name))
        os.remove(disk)
        if os.path.exists(os.path.join(out, "steps.log")):
            shutil.copy(os.path.join(out, "steps.log"), os.path.join(self.dir, f"steps-{self.boots}.log"))
        done = ""
        if os.path.exists(os.path.join(out, "done")):
            with open(os.path.join(out, "done")) as f:
                done = f.read().strip()
        if done != "status=0":
            raise Failure(f"boot {self.boots} did not complete its steps ({done or 'no result'}); console: {console},"
                          f" steps in {self.dir}/steps-{self.boots}.log")
        self.keep_results(out)
        shutil.rmtree(os.path.join(self.dir, name))
        return BootOutcome(console, seconds, False)
