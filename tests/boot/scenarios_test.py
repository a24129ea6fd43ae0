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
             "scratch: boots[1].steps: no step file steps/failurs.sh"),
            ("a label not written out", dict(boots=[B(layers="sample", steps=["collect $LABEL"])]),
             "scratch: boots[1].steps: collect without a label written out"),
            ("a boot that never ends", dict(boots=[B(layers="sample", steps=None)]),
             "boots[1].steps: no harness and no cut"),
            ("a name the fixtures take", dict(name="prepare"), "prepare: name: taken"),
        ]
        for what, changes, wanted in cases:
            with self.subTest(what):
                found = faults(row(**changes))
                self.assertTrue(any(wanted in f for f in found), f"{wanted!r} not in {found}")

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
