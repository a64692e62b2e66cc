#!/usr/bin/env python3
"""Sets the clean open of two builds against each other in one run.

Usage: engine_open_builds.py NEW_BENCH OLD_BENCH [ROUNDS] [FILTER]

NEW_BENCH and OLD_BENCH are bench_engine_open programs of two builds (the
same benchmark source built against each). Each round runs both, the order
changing from round to round, so that a neighbour's load weighs on both
alike; the figures are the medians over the rounds of each program's own
medians, with the ratio new/old. ROUNDS defaults to 5; FILTER (a
--benchmark_filter) to every case. The machine's load average is printed
before and after.
"""
import json
import os
import statistics
import subprocess
import sys

COUNTERS = ("us/folder", "us/open10")


def run(bench, flt):
    cmd = [bench, "--benchmark_format=json"]
    if flt:
        cmd.append("--benchmark_filter=" + flt)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=900).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        figures[b["name"]] = {c: b[c] for c in COUNTERS if c in b}
    return figures


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    new, old = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    flt = sys.argv[4] if len(sys.argv) > 4 else ""
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    seen = {"new": [], "old": []}
    for r in range(rounds):
        order = [("new", new), ("old", old)] if r % 2 == 0 else [("old", old), ("new", new)]
        for side, bench in order:
            seen[side].append(run(bench, flt))
        print("round %d of %d done, load %.2f" % (r + 1, rounds, os.getloadavg()[0]), flush=True)
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    for name in seen["new"][0]:
        for c in COUNTERS:
            if c not in seen["new"][0][name]:
                continue
            n = statistics.median(f[name][c] for f in seen["new"])
            o = statistics.median(f[name][c] for f in seen["old"])
            print("%-60s %-10s new %10.0f  old %10.0f  new/old %.3f" % (name, c, n, o, n / o))


if __name__ == "__main__":
    main()
