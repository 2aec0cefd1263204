#!/usr/bin/env python3
"""Where the time of `bash scripts/test.sh` went, from what the run left behind.

    python3 scripts/test-times.py [--top N] [BUILD_DIR...]

BUILD_DIR defaults to build/debug, build/asan and build/clang. For each one,
from CTest's own timing of the last run (Testing/Temporary/LastTest.log) and
the tests' properties (ctest --show-only=json-v1): the test time per label,
per program and per test suite, and the dearest tests. A kernel test runs
guests that each keep a core busy: their times, per guest and per scenario,
come from their console logs (wall time; on a machine with cores to spare,
their CPU time as well). Last, the wall and CPU
time of each step of scripts/test.sh (build/test-steps.txt).
"""

import argparse
import json
import os
import re
import subprocess
import sys
from collections import defaultdict


def last_test_times(build):
    """{test name: seconds} from the last run's log."""
    path = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    times, current = {}, None
    try:
        with open(path, errors="replace") as log:
            for line in log:
                m = re.match(r"^\d+/\d+ Test: (.*)$", line.rstrip("\n"))
                if m:
                    current = m.group(1)
                    continue
                m = re.match(r"^Test time = +([0-9.]+) sec", line)
                if m and current is not None:
                    times[current] = float(m.group(1))
                    current = None
    except OSError:
        return None
    return times


def test_properties(build):
    """{test name: (labels, program)} from CTest."""
    # Even a listing starts CTest's log afresh: the last run's is put back.
    log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    with open(log, "rb") as f:
        kept = f.read()
    try:
        out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                             capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {}
    finally:
        with open(log, "wb") as f:
            f.write(kept)
    props = {}
    for t in json.loads(out).get("tests", []):
        labels = []
        for p in t.get("properties", []):
            if p["name"] == "LABELS":
                labels = p["value"]
        cmd = t.get("command") or ["?"]
        program = os.path.basename(cmd[1] if os.path.basename(cmd[0]) in ("bash", "sh") and len(cmd) > 1 else cmd[0])
        props[t["name"]] = (labels, program)
    return props


def suite_of(name):
    """The test suite of a GoogleTest name (instantiation and parameter left off)."""
    base = name.split(" ")[0]
    parts = base.split("/")
    core = parts[1] if len(parts) > 1 and "." not in parts[0] else parts[0]
    return core.split(".")[0]


def table(title, rows, top):
    total = sum(v for _, v, _ in rows)
    print(f"  {title}:")
    for key, secs, count in sorted(rows, key=lambda r: -r[1])[:top]:
        share = 100 * secs / total if total else 0
        print(f"    {secs:9.1f} s {share:5.1f} %  {count:5d}  {key}")


def guest_times(build):
    """(guest, seconds, [(scenario, seconds)]) from the kernel suite's console logs."""
    guests = []
    results = os.path.join(build, "tests", "kernel", "results")
    for dirpath, _, files in sorted(os.walk(results)):
        for f in sorted(files):
            if not re.match(r"console-.+\.log$", f):
                continue
            marks, done = [], None
            with open(os.path.join(dirpath, f), errors="replace") as log:
                for line in log:
                    m = re.match(r"^--- \S+ (\S+) (\S+) ([0-9.]+)", line)
                    if m:
                        marks.append((m.group(1) + "/" + m.group(2), float(m.group(3))))
                    m = re.match(r".*@@KT done ([0-9.]+)", line)
                    if m:
                        done = float(m.group(1))
            if done is None:
                continue
            scen = [(marks[i][0], (marks[i + 1][1] if i + 1 < len(marks) else done) - marks[i][1])
                    for i in range(len(marks))]
            name = os.path.relpath(os.path.join(dirpath, f), results)
            guests.append((name, done, scen))
    return guests


def report_build(build, top):
    times = last_test_times(build)
    if not times:
        print(f"== {build}: no CTest timing (run its tests first)")
        return
    props = test_properties(build)
    total = sum(times.values())
    print(f"== {build}: {len(times)} tests, {total:.1f} s of test time (sum of each test's wall time)")
    by_label, by_program, by_suite = defaultdict(lambda: [0.0, 0]), defaultdict(lambda: [0.0, 0]), defaultdict(lambda: [0.0, 0])
    for name, secs in times.items():
        labels, program = props.get(name, ([], "?"))
        for key, acc in ((",".join(labels) or "(no label)", by_label), (program, by_program),
                         (program + ": " + suite_of(name), by_suite)):
            acc[key][0] += secs
            acc[key][1] += 1
    for title, acc in (("per label", by_label), ("per program", by_program), ("per test suite", by_suite)):
        table(title, [(k, v[0], v[1]) for k, v in acc.items()], top)
    table("dearest tests", [(n, s, 1) for n, s in times.items()], top)
    guests = guest_times(build)
    if guests:
        cpu = sum(g[1] for g in guests)
        print(f"  kernel guests: {len(guests)}, {cpu:.1f} s by their own clocks (each keeps one core busy while it runs)")
        table("per guest", [(g[0], g[1], len(g[2])) for g in guests], top)
        per_scen = defaultdict(lambda: [0.0, 0])
        for g in guests:
            for s, secs in g[2]:
                key = g[0].split("/")[0] + " " + s.split("/", 1)[1]
                per_scen[key][0] += secs
                per_scen[key][1] += 1
        table("per scenario (all geometries)", [(k, v[0], v[1]) for k, v in per_scen.items()], top)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--top", type=int, default=12)
    ap.add_argument("builds", nargs="*")
    args = ap.parse_args()
    builds = args.builds or [os.path.join(root, "build", p) for p in ("debug", "asan", "clang")]
    for b in builds:
        report_build(b, args.top)
    steps = os.path.join(root, "build", "test-steps.txt")
    if os.path.exists(steps):
        print(f"== steps of scripts/test.sh ({steps})")
        with open(steps) as f:
            sys.stdout.write(f.read())


if __name__ == "__main__":
    main()
