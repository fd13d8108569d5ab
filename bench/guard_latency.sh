#!/usr/bin/env bash
# Time from the death of guard's parent to its "destroyed" line, with a live
# system-audio pair to remove each run. Prints median and worst.
# Usage: bench/guard_latency.sh [build-dir] [runs]   (default build/default, 60)
set -euo pipefail

runs="${2:-60}"
source "$(dirname "$0")/private_server.sh"

python3 - "$helper" "$runs" <<'PY'
import json, statistics, subprocess, sys, time

helper, runs = sys.argv[1], int(sys.argv[2])
latencies = []
for run in range(runs):
    subprocess.run([helper, "start-system"], check=True, stdout=subprocess.DEVNULL)
    parent = subprocess.Popen(["sleep", "600"])
    guard = subprocess.Popen([helper, "guard", "--parent-pid", str(parent.pid)],
                             stdout=subprocess.PIPE, bufsize=0)
    line = guard.stdout.readline()
    assert json.loads(line)["event"] == "guarding", line
    start = time.monotonic_ns()
    parent.kill()
    line = guard.stdout.readline()
    end = time.monotonic_ns()
    assert json.loads(line) == {"event": "destroyed"}, line
    guard.wait()
    parent.wait()
    latencies.append((end - start) / 1e6)

latencies.sort()
print(f"guard parent death -> \"destroyed\": runs {runs}, "
      f"median {statistics.median(latencies):.2f} ms, worst {latencies[-1]:.2f} ms, "
      f"best {latencies[0]:.2f} ms (targets: median < 5 ms, worst < 50 ms)")
PY
