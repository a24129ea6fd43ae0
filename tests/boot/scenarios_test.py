#!/usr/bin/python3 -B
"""The table of scenarios and the step files, checked without a package or
a machine: the table as it is has no fault, and each fault a row can have
is found and named by its row and field, so that a misspelled check or
layer fails here and not after a boot. tests/boot/README.md's table of
scenarios says what the table does: names, machines and checks."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
import check
import interface
import scenarios
from container import Container
from emulated_arm import EmulatedArm

HERE = boot_env.HERE

S, B, C = scenarios.Scenario, scenarios.BootPlan, scenarios.Check
MACHINES = {kind.name: kind for kind in (Container, EmulatedArm)}
README = os.path.join(HERE, "README.md")


def row(**changes):
    """A row of two boots that has no fault, with CHANGES."""
    fields = dict(
        name="scratch", what="a row to break",
        boots=[B(layers="sample", steps=["collect first", "step failures"]), B(steps=["collect second"])],
        checks=[C("fresh", label="first", layers="sample"),
                C("missing-layer", label="missing-override", previous="first", layer=scenarios.OVERRIDES),
                C("in-sync", label="second", previous="remade")])
    fields.update(changes)
    return S(**fields)


def faults(*rows):
    return scenarios.faults(rows, check.CHECKS, MACHINES)


class Table(unittest.TestCase):
    def test_the_table_has_no_fault(self):
        self.assertEqual(faults(*scenarios.SCENARIOS), [])
        self.assertEqual(faults(row()), [])

    def test_each_fault_is_named_by_its_row_and_field(self):
        sample_check = C("fresh", label="first", layers="sample")
        cases = [
            ("a check not in CHECKS", dict(checks=[C("frsh", label="first", layers="sample")]),
             "scratch: checks[frsh first].check: no check 'frsh'"),
            ("a layer set misspelled in a check", dict(checks=[C("fresh", label="first", layers="sampel")]),
             "scratch: checks[fresh first].layers: no layer set 'sampel'"),
            ("a layer set misspelled in a boot", dict(boots=[B(layers="sampel", steps=["collect first"])],
                                                      checks=[sample_check]),
             "scratch: boots[1].layers: no layer set 'sampel'"),
            ("a previous layer set unknown", dict(checks=[sample_check, C(
                "updated", label="first", layers="changed", previous="first", previous_layers="smple")]),
             "previous_layers: no layer set 'smple'"),
            ("a label no boot collects", dict(checks=[C("fresh", label="frist", layers="sample")]),
             "scratch: checks[fresh frist].label: no boot collects 'frist'"),
            ("a label only a step file would collect, misspelled",
             dict(checks=[C("kept", label="kep", layers="sample")]),
             "checks[kept kep].label: no boot collects 'kep'"),
            ("a previous label that does not exist", dict(checks=[C("in-sync", label="second", previous="frst")]),
             "scratch: checks[in-sync second].previous: 'frst' is not collected before 'second'"),
            ("a previous label collected after the check's", dict(checks=[C("in-sync", label="first",
                                                                            previous="second")]),
             "checks[in-sync first].previous: 'second' is not collected before 'first'"),
            ("a machine unknown", dict(not_on={"arm64": "misspelled"}), "scratch: not_on: no machine 'arm64'"),
            ("the missing layer not a layer", dict(checks=[C("missing-layer", label="first", previous=None,
                                                             layer="/etc/ortavel/ortavel.cnf")]),
             "layer: '/etc/ortavel/ortavel.cnf' is neither master layer"),
            ("a console of no boot", dict(checks=[C("after-cut", label="second", layers="sample", console=2)]),
             "checks[after-cut second].console: no boot 2"),
            ("a step file that does not exist", dict(boots=[B(layers="sample", steps=["step failurs"])]),
             "scratch: boots[1].steps: 'step failurs': no step file steps/failurs.sh"),
            ("a label not written out", dict(boots=[B(layers="sample", steps=["collect $LABEL"])]),
             "scratch: boots[1].steps: 'collect $LABEL': collect without a label written out"),
            ("a boot that never ends", dict(boots=[B(layers="sample", steps=None)]),
             "boots[1].steps: no harness and no cut"),
            ("a name the fixtures take", dict(name="prepare"), "prepare: name: taken"),
            # Each field a check reads, known to the table: a row without
            # one the check needs fails here, not in the judge after the
            # boots.
            ("previous= left out", dict(checks=[C("fresh", label="first", layers="sample"),
                                                 C("in-sync", label="second")]),
             "scratch: checks[in-sync second].previous: the in-sync check needs it"),
            ("a monitor without its status", dict(checks=[C("monitor", label="second")]),
             "checks[monitor second].status: the monitor check needs it"),
            ("a field the check does not read", dict(checks=[C("fresh", label="first", layers="sample",
                                                               status=0)]),
             "checks[fresh first].status: the fresh check does not read it"),
            # Each word of a boot's steps, one of the harness's.
            ("a boot step misspelled", dict(boots=[B(layers="sample", steps=["collect first",
                                                                             "stpe change-overrides"])]),
             "scratch: boots[1].steps: 'stpe change-overrides': no command 'stpe' of the harness"),
            ("a harness command short of its arguments", dict(boots=[B(layers="sample", steps=["monitor"])]),
             "scratch: boots[1].steps: 'monitor': monitor takes LABEL [USER], given 0 arguments"),
            ("a harness command given too many", dict(boots=[B(layers="sample", steps=["probe_markers now"])]),
             "'probe_markers now': probe_markers takes no argument, given 1 argument"),
        ]
        for what, changes, wanted in cases:
            with self.subTest(what):
                found = faults(row(**changes))
                self.assertTrue(any(wanted in f for f in found), f"{wanted!r} not in {found}")

    def test_a_console_of_the_first_boot_is_given(self):
        self.assertEqual(faults(row(checks=[C("after-cut", label="first", layers="sample", console=0)])), [])

    def test_a_name_twice(self):
        self.assertIn("scratch: name: taken", faults(row(), row()))


class StepFiles(unittest.TestCase):
    def setUp(self):
        self.steps = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.steps)
        for name in os.listdir(scenarios.STEPS):
            shutil.copy(os.path.join(scenarios.STEPS, name), self.steps)
        self.real, scenarios.STEPS = scenarios.STEPS, self.steps
        self.addCleanup(setattr, scenarios, "STEPS", self.real)

    def write(self, name, text):
        with open(os.path.join(self.steps, name), "w", encoding="utf-8") as f:
            f.write(text)

    def test_every_step_file_passes_sh_n(self):
        self.assertEqual(faults(), [])
        self.write("failures.sh", "restart \"$UNIT\"\nif true; then\ncollect remade\n")
        found = faults()
        self.assertEqual(len(found), 1, found)
        self.assertTrue(found[0].startswith("steps/failures.sh: sh -n: "), found)

    def test_a_command_no_list_allows_is_named_by_file_and_line(self):
        text = scenarios.kvs_check.read(os.path.join(self.real, "failures.sh"))
        self.assertIn('\nrestart "$UNIT"\ncollect missing-override', text)
        self.write("failures.sh", text.replace('\nrestart "$UNIT"\ncollect missing-override',
                                               '\nrestrat "$UNIT"\ncollect missing-override', 1))
        wanted = ("steps/failures.sh:5: 'restrat' is not a command of the harness, a builtin of sh, a program of"
                  " STEP_PROGRAMS or a function of the file")
        self.assertEqual(faults(), [wanted])
        # Once, by the row that steps into it.
        found = faults(row())
        self.assertIn(f"scratch: boots[1].steps: 'step failures': {wanted}", found)
        self.assertNotIn(wanted, found)

    def test_what_a_step_file_may_call(self):
        cases = [
            ("a program no step needs", "cp a b\nchown root x\n", "x.sh:2: 'chown'"),
            ("one inside a substitution, in quotes", 'echo "now $(dtae +%s)"\n', "x.sh:1: 'dtae'"),
            ("one after a pipe", "find . | while read -r p; do\n\tsrot\ndone\n", "x.sh:2: 'srot'"),
            ("one a here-document's body runs", "cat >f <<EOF\nnow $(dtae +%s)\nEOF\n", "x.sh:2: 'dtae'"),
            ("a command named by a name no list has", '"$KVS_STATUS"\n', "x.sh:1: '$KVS_STATUS'"),
            ("a harness command short of its arguments", "probe confined\n",
             "x.sh:1: probe takes LABEL UNIT, given 1 argument"),
        ]
        for what, text, wanted in cases:
            with self.subTest(what):
                self.write("x.sh", text)
                found = [f for f in faults() if "sh -n" not in f]
                self.assertEqual(len(found), 1, found)
                self.assertIn(f"steps/{wanted}", found[0])
        self.write("x.sh", "f() {\n\tRETRIED=/x restart \"$UNIT\" &\n}\nf\n\"$KVS_COMMAND\" 2>&1 >/dev/null\n"
                           "for i in 1 2; do wait; done >out\ncat >f <<EOF\nnot a command\nEOF\n"
                           "case $1 in a) true ;; *) collect \"$1\" ;; esac\n")
        self.assertEqual(faults(), [])

    def test_a_file_sh_cannot_parse_is_named_with_its_line(self):
        self.write("x.sh", "collect first\nif true; then\n")
        with self.assertRaisesRegex(scenarios.Fault, r"^'step x': steps/x\.sh: line 2: .*fi"):
            scenarios.collected(B(steps=["step x"]))

    def test_labels_are_read_from_step_files_and_nested_ones(self):
        self.write("outer.sh", "# collect not-this-one\ncollect outer\nstep inner\n")
        self.write("inner.sh", "monitor inner\nprice 60 shipped\n\tpackage pkg install x\n")
        self.assertEqual(scenarios.collected(B(steps=["collect a", "step outer"])),
                         ["a", "outer", "inner", "price", "pkg"])
        self.write("loop.sh", "step loop\n")
        self.assertIn("step loop runs itself", faults(row(boots=[B(steps=["step loop"])]))[0])


class Readme(unittest.TestCase):
    """tests/boot/README.md's table of scenarios: a row for each scenario,
    in the table's order, with its checks in order and whether it runs on
    each machine."""

    def test_the_readme_table_is_the_scenarios(self):
        with open(README, encoding="utf-8") as f:
            text = f.read()
        header = "| scenario | boots | checks | amd64 | armhf |"
        self.assertIn(header, text)
        rows = []
        for line in text[text.index(header):].splitlines()[2:]:
            if not line.startswith("|"):
                break
            rows.append([cell.strip() for cell in line.strip("|").split(" | ")])
        self.assertEqual([r[0] for r in rows], [s.name for s in scenarios.SCENARIOS])
        for r, s in zip(rows, scenarios.SCENARIOS):
            with self.subTest(s.name):
                self.assertEqual(re.findall(r"`([a-z-]+)`", r[2]), [c.check for c in s.checks], r[2])
                for cell, m in zip(r[3:], ("amd64", "armhf")):
                    self.assertEqual(cell.startswith("yes"), m not in s.not_on, f"{m}: {cell}")


    def test_the_readme_table_of_commands_is_the_harness_s(self):
        with open(README, encoding="utf-8") as f:
            text = f.read()
        header = "| command | does |"
        self.assertIn(header, text)
        written = []
        for line in text[text.index(header):].splitlines()[2:]:
            if not line.startswith("|"):
                break
            written += re.findall(r"`([^`]+)`", line.strip("|").split(" | ")[0])
        self.assertEqual(written, [f"{word} {c.usage}".strip() for word, c in interface.HARNESS_COMMANDS.items()])


class Harness(unittest.TestCase):
    """The harness takes its commands from interface.py's HARNESS_COMMANDS,
    in a boot and by hand: a function for each, and no other word."""

    HARNESS = os.path.join(HERE, "harness", "kvs-boot-harness")

    def test_a_function_for_each_command(self):
        text = scenarios.kvs_check.read(self.HARNESS)
        for word in interface.HARNESS_COMMANDS:
            with self.subTest(word):
                self.assertRegex(text, rf"(?m)^{word}\(\) {{")

    def test_by_hand(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        names = os.path.join(d, "names")
        with open(names, "w", encoding="utf-8") as f:
            f.write(interface.sh({**interface.HARNESS_NAMES, "KVS_STEPS": d}))
        with open(os.path.join(d, "hello.sh"), "w", encoding="utf-8") as f:
            f.write('echo "hello $1"\n')
        harness = os.path.join(d, "harness")
        with open(harness, "w", encoding="utf-8") as f:
            f.write(scenarios.kvs_check.read(self.HARNESS).replace(f". {interface.HARNESS_NAMES_FILE}\n",
                                                                     f". {names}\n", 1))

        def run(*args):
            return subprocess.run(["sh", harness, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)

        ran = run("step", "hello", "world")
        self.assertEqual((ran.returncode, ran.stdout), (0, "hello world\n"), ran.stderr)
        for words in (["stpe", "hello"], ["step hello"], []):
            with self.subTest(words):
                ran = run(*words)
                self.assertEqual(ran.returncode, 2)
                self.assertIn("| step NAME [ARG...] |", ran.stderr)


class Listed(unittest.TestCase):
    def test_list_names_what_ctest_registers(self):
        suite = os.path.join(HERE, "boot-suite")
        for m in sorted(MACHINES):
            with self.subTest(m):
                out = subprocess.run([suite, "--machine", m, "--list"], capture_output=True, text=True,
                                     check=True).stdout
                wanted = [f"{s.name} {MACHINES[m].cpus} {'previous' if s.previous else '-'}"
                          for s in scenarios.SCENARIOS if m not in s.not_on]
                self.assertEqual(out.splitlines(), wanted)


if __name__ == "__main__":
    unittest.main()
