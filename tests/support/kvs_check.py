"""What every Python check of the project shares: a unit file read with
systemd's own syntax, the results of a check, running a command, the median
and reading a file. Imported as kvs_facts is:

    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    sys.path.insert(0, os.path.join(TOP, "tests", "support"))
    import kvs_check  # noqa: E402
"""

import collections
import os
import subprocess
import sys

# --------------------------------------------------------------------------
# Unit files.

# One assignment of a unit file: its section, key and value (continuations
# joined), and the lines of the file it was written on.
Assignment = collections.namedtuple("Assignment", "section key value lines")


class UnitFile:
    """A unit file as systemd reads it: [Section] headers; "Key=value"
    assignments, where a key given again adds to what it had and an empty
    assignment ("Key=") resets it; a line that ends in a backslash goes on
    on the next one, whose comment lines are skipped; "#" and ";" lines are
    comments."""

    def __init__(self, text):
        self.text = text
        self.assignments = []
        section, pending, pending_lines = None, None, []
        for line in text.splitlines():
            stripped = line.strip()
            if pending is not None:
                pending_lines.append(line)
                if stripped.startswith(("#", ";")):
                    continue
                if stripped.endswith("\\"):
                    pending += " " + stripped[:-1].strip()
                    continue
                self._add(section, pending + " " + stripped, pending_lines)
                pending = None
                continue
            if not stripped or stripped.startswith(("#", ";")):
                continue
            if stripped.startswith("[") and stripped.endswith("]"):
                section = stripped[1:-1]
                continue
            if stripped.endswith("\\"):
                pending, pending_lines = stripped[:-1].rstrip(), [line]
                continue
            self._add(section, stripped, [line])
        if pending is not None:
            self._add(section, pending, pending_lines)

    def _add(self, section, text, lines):
        key, _, value = text.partition("=")
        self.assignments.append(Assignment(section, key.strip(), value.strip(), lines))

    @classmethod
    def read(cls, path):
        return cls(read(path))

    def values(self, key, section="Service"):
        """The values in force of KEY, one per assignment, in order, since
        the last empty one."""
        out = []
        for a in self.assignments:
            if a.section == section and a.key == key:
                out = [] if a.value == "" else out + [a.value]
        return out

    def value(self, key, section="Service", default=None):
        """The value in force of a key that takes one: the last given."""
        values = self.values(key, section)
        return values[-1] if values else default

    def words(self, key, section="Service"):
        """Each value in force of KEY split into its words."""
        return [value.split() for value in self.values(key, section)]

    def keys(self, section="Service"):
        """The keys given in SECTION, each once, in the order of their first
        assignment."""
        return list(dict.fromkeys(a.key for a in self.assignments if a.section == section))


def optional(word):
    """A path of a unit setting without its "-" prefix, and whether it had
    one: a "-" path that does not exist is skipped, not an error."""
    return (word[1:], True) if word.startswith("-") else (word, False)


# --------------------------------------------------------------------------
# Check results.


class Checks:
    """The failures, notes and figures of a check. With echo, each failure is
    also said on standard error as it happens ("FAIL: ...")."""

    def __init__(self, echo=False):
        self.echo = echo
        self.failures, self.notes, self.figures = [], [], {}

    def fail(self, message):
        self.failures.append(message)
        if self.echo:
            print(f"FAIL: {message}", file=sys.stderr, flush=True)

    def expect(self, condition, message):
        if not condition:
            self.fail(message)
        return condition

    def equal(self, got, want, what):
        return self.expect(got == want, f"{what}: got {got!r}, want {want!r}")


# --------------------------------------------------------------------------
# Commands, numbers, files.


class CommandFailed(RuntimeError):
    pass


def run(*args, check=True, merge=False, **kwargs):
    """Runs a command with no standard input and its output captured as
    text (with merge, its standard error in its standard output); returns
    the completed process. With check, a non-zero exit raises CommandFailed
    with the end of what it said."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.STDOUT if merge else subprocess.PIPE)
    result = subprocess.run([str(a) for a in args], text=True, **kwargs)
    if check and result.returncode != 0:
        said = (result.stdout or "") + (result.stderr or "")
        raise CommandFailed(f"{' '.join(str(a) for a in args)} exited {result.returncode}:\n{said[-4000:]}")
    return result


def contained(top):
    """As root, runs this check again as the first process of a mount and PID
    namespace of its own (tools/in-namespace, with its own /proc), tied to
    whoever started it: killed, even alone, it takes with it every program
    it started. Returns at once where it already runs there, or not as
    root."""
    script = os.path.abspath(sys.argv[0])
    if os.geteuid() != 0 or os.environ.get("KVS_CONTAINED_CHECK") == script:
        return
    os.environ["KVS_CONTAINED_CHECK"] = script
    sys.stdout.flush()
    os.execv(os.path.join(top, "tools", "in-namespace"),
             ["in-namespace", "--proc", "--", sys.executable, script, *sys.argv[1:]])


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()
