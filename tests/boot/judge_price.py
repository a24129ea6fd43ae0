"""The judge of what the unit's sandbox costs (check "price"): the rounds
of runs the harness's "price" made of each variant of the unit (the
variants are pricing.py's), judged for having run and left video.conf
alone, and their figures. Never judged on time."""

import os

import boot_env  # noqa: F401  (the one preamble: tests/support on the path)
import kvs_facts
import pricing
from judge_common import IDENTIFIER, PRIORITY, journal, key_values, median, message, read
from judge_run import expect_same_stat


def show_blocks(path):
    """systemctl show of several units, with "round=N" lines between the
    rounds: [(round, {key: value})]."""
    blocks, current, round_ = [], {}, None
    with open(path, encoding="utf-8") as f:
        for line in list(f) + ["\n"]:
            line = line.rstrip("\n")
            if line.startswith("round="):
                round_ = int(line[6:])
            elif not line:
                if current:
                    blocks.append((round_, current))
                current = {}
            else:
                key, _, value = line.partition("=")
                current[key] = value
    return blocks


def check_price(r, d, a, table):
    """What the unit's sandbox costs (harness "price"): every run of every
    variant exited 0 with Result=success and logged only "is in sync", every
    round ran every variant, video.conf untouched; figures: per variant the
    median of its fork to exit (ExecMainStart to ExecMainExit, which holds
    the sandbox set-up) and the median of its ratio to the reference's run of
    the same round. Never judged on time."""
    # Around the rounds, within one snapshot: the stat alone tells.
    expect_same_stat(r, os.path.join(d, "before.stat"), os.path.join(d, "after.stat"))
    spans, pids = {}, {}
    for round_, unit in show_blocks(os.path.join(d, "runs")):
        name = unit.get("Id", "")
        variant = pricing.variant_of(name)
        if not r.expect(variant is not None and round_ is not None, f"a run of no variant: {unit!r}"):
            continue
        ok = r.expect((unit.get("ExecMainStatus"), unit.get("Result")) == ("0", "success"),
                      f"round {round_} {variant}: status {unit.get('ExecMainStatus')}, Result {unit.get('Result')}")
        start = int(unit.get("ExecMainStartTimestampMonotonic") or 0)
        end = int(unit.get("ExecMainExitTimestampMonotonic") or 0)
        if ok and r.expect(0 < start <= end, f"round {round_} {variant}: no run timed ({start}, {end})"):
            spans.setdefault(variant, {})[round_] = (end - start) / 1000
            pids[unit.get("ExecMainPID")] = variant
    if not r.expect("reference" in spans, "the reference was not priced"):
        return
    rounds = sorted({n for per_round in spans.values() for n in per_round})
    for variant, per_round in spans.items():
        missing = [n for n in rounds if n not in per_round]
        r.expect(not missing, f"{variant}: no run in rounds {missing}")
    # Every run was in sync: one record, from its own PID.
    by_pid = {}
    for rec in journal(os.path.join(d, f"journal-{IDENTIFIER}.json")):
        pid = rec.get("SYSLOG_PID") or rec.get("_PID")
        if pid in pids:
            by_pid.setdefault(pid, []).append((rec.get("PRIORITY"), message(rec)))
    in_sync = [(PRIORITY[kvs_facts.IN_SYNC[0]], kvs_facts.IN_SYNC[1])]
    for pid, variant in pids.items():
        r.records_checked += len(by_pid.get(pid, []))
        r.equal(by_pid.get(pid, []), in_sync, f"records of {variant}'s run {pid}")
    boot = key_values(os.path.join(d, "boot"))
    start, end = int(boot.get("ExecMainStartTimestampMonotonic") or 0), int(boot.get("ExecMainExitTimestampMonotonic") or 0)
    if 0 < start <= end:
        r.figures["boot_run_ms"] = round((end - start) / 1000, 1)
    r.figures["rounds"] = len(rounds)
    r.figures["variants"] = len(spans)
    if os.path.exists(os.path.join(d, "seconds")):
        r.figures["rounds_seconds"] = read(os.path.join(d, "seconds")).strip()
    retried = os.path.join(d, "retried")
    r.figures["runs_started_again"] = len(read(retried).splitlines()) if os.path.exists(retried) else 0
    reference = spans["reference"]
    rows = []
    for variant, per_round in spans.items():
        ratios = [per_round[n] / reference[n] for n in per_round if reference.get(n, 0) > 0]
        if not ratios:
            continue
        rows.append((variant, median(per_round.values()), median(ratios)))
        r.figures[f"{variant}_ms"] = round(rows[-1][1], 1)
        r.figures[f"{variant}_ratio"] = round(rows[-1][2], 2)
    r.notes.append(f"{len(rounds)} rounds; variant, median fork to exit ms, median ratio to the reference:")
    r.notes += [f"{variant:42} {ms:8.1f} {ratio:5.2f}" for variant, ms, ratio in rows]
