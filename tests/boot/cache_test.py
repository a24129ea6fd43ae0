#!/usr/bin/python3
"""The machine cache's locks (machine.CacheLock) and the prune of the ARM
image cache (emulated_arm.prune_cache), on entries of a few small files and
locks held by processes of the test's own: a run waits only for the entry it
wants and says once who holds it and why; a waiter on a lock file removed
with its entry takes the entry's new lock; the prune leaves every entry
whose lock a live run holds (a build in progress among them), removes the
build directories of runs that are gone, the images of another kernel and
the older ones of this kernel. Needs neither root nor a machine."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.path.insert(0, HERE)
import emulated_arm  # noqa: E402
import machine  # noqa: E402

KERNEL = ["linux-image-6.1.0-2-armmp-lpae", "6.1.2-1"]
OLD_KERNEL = ["linux-image-6.1.0-1-armmp-lpae", "6.1.1-1"]
# Another run: it takes an entry's lock, says what it does, and holds the
# lock until its standard input closes or it is killed.
HOLDER = """import sys
sys.path.insert(0, sys.argv[1])
import machine
lock = machine.CacheLock(sys.argv[2], "the image")
lock.take()
lock.holding(sys.argv[3])
print("held", flush=True)
sys.stdin.read()
"""


class Holder:
    def __init__(self, entry, doing):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, HERE, entry, doing], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline() != "held\n":
            raise AssertionError(f"the holder of {entry} never took its lock")

    def kill(self):
        """Killed as a run is: the kernel drops its lock, its files stay."""
        self.proc.send_signal(signal.SIGKILL)
        self.end()

    def end(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.proc.wait()
        self.proc.stdout.close()


def until(what, timeout_s=10):
    deadline = time.monotonic() + timeout_s
    while not what():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.01)


class Waiter(threading.Thread):
    """A run that takes the lock of an entry, waiting; said is what it logged."""

    def __init__(self, entry):
        super().__init__(daemon=True)
        self.lock = machine.CacheLock(entry, "the image")
        self.said = []

    def run(self):
        with mock.patch.object(machine, "log", self.said.append):
            self.lock.take()


class Case(unittest.TestCase):
    def setUp(self):
        self.cache = tempfile.mkdtemp(prefix="kvs-cache-test-")
        self.holders = []

    def tearDown(self):
        for holder in self.holders:
            holder.end()
        subprocess.run(["rm", "-rf", "--one-file-system", self.cache], check=True)

    def entry(self, key):
        return os.path.join(self.cache, f"armhf-{key * 16}")

    def held(self, entry, doing):
        holder = Holder(entry, doing)
        self.holders.append(holder)
        return holder


class Lock(Case):
    def test_a_waiter_says_once_which_entry_and_what_its_holder_does(self):
        entry = self.entry("a")
        holder = self.held(entry, "builds it")
        waiter = Waiter(entry)
        waiter.start()
        until(lambda: waiter.said)
        time.sleep(0.3)
        self.assertTrue(waiter.is_alive(), "it did not wait")
        holder.end()
        waiter.join(10)
        self.assertEqual(waiter.said, [f"waiting for the image {entry}: run {holder.proc.pid} builds it"])
        self.assertIsNotNone(waiter.lock.fd)
        waiter.lock.release()

    def test_another_entry_does_not_wait(self):
        self.held(self.entry("a"), "builds it")
        other = machine.CacheLock(self.entry("b"), "the image")
        self.assertTrue(other.take(wait=False))
        other.release()
        self.assertFalse(machine.CacheLock(self.entry("a"), "the image").take(wait=False))

    def test_a_dead_holder_holds_nothing(self):
        self.held(self.entry("a"), "builds it").kill()
        lock = machine.CacheLock(self.entry("a"), "the image")
        self.assertTrue(lock.take(wait=False))
        lock.release()

    def test_a_waiter_on_a_removed_lock_takes_the_entrys_new_one(self):
        entry = self.entry("a")
        remover = machine.CacheLock(entry, "the image")
        remover.take()
        waiter = Waiter(entry)
        waiter.start()
        until(lambda: waiter.said)
        remover.remove_entry()
        newcomer = machine.CacheLock(entry, "the image")
        self.assertTrue(newcomer.take(wait=False), "the entry's new lock is free")
        remover.release()
        time.sleep(0.3)
        self.assertTrue(waiter.is_alive(), "the waiter holds the removed lock beside the newcomer")
        newcomer.release()
        waiter.join(10)
        self.assertFalse(waiter.is_alive())
        waiter.lock.release()


class Prune(Case):
    def image(self, key, kernel, age_s=0):
        entry = self.entry(key)
        os.makedirs(entry)
        with open(os.path.join(entry, "image.json"), "w") as f:
            json.dump({"kernel": kernel}, f)
        used = time.time() - age_s
        os.utime(entry, (used, used))
        return entry

    def build(self, key, name):
        path = f"{self.entry(key)}.new.{name}"
        os.makedirs(os.path.join(path, "root"))
        return path

    def test_prune(self):
        newest = self.image("a", KERNEL)
        self.build("a", "killed")  # this key's, of a run killed before
        self.build("b", "live")
        self.held(self.entry("b"), "builds it")
        self.build("c", "dead")
        self.held(self.entry("c"), "builds it").kill()
        self.image("d", OLD_KERNEL)
        self.image("e", OLD_KERNEL)
        self.held(self.entry("e"), "copies it")
        self.image("f", KERNEL, age_s=100)
        self.image("0", KERNEL, age_s=200)
        self.image("1", KERNEL, age_s=300)
        self.held(self.entry("1"), "copies it")
        lock = machine.CacheLock(newest, "the image")
        with lock:
            emulated_arm.prune_cache(self.cache, newest, KERNEL)
        names = sorted(os.path.basename(path) for path in os.listdir(self.cache))
        expected = {
            "a": ["", ".lock"],  # the newest, whose lock the build held
            "b": [".lock", ".new.live"],  # a build in progress
            "e": ["", ".lock"],  # another kernel's, being copied
            "f": ["", ".lock"],  # this kernel's used last but the newest
            "1": ["", ".lock"],  # older, being copied
        }
        self.assertEqual(names, sorted(f"armhf-{key * 16}{suffix}" for key, suffixes in expected.items()
                                       for suffix in suffixes))


if __name__ == "__main__":
    unittest.main()
