#!/usr/bin/env bash
# A client's list-devices while another client's write waits on a stopped
# WirePlumber (a configured default nobody follows: the write waits out a
# bound, 0.5 s for the change or 1 s for the done), next to the same command on
# an idle server; the two alternate.
# Runs on a private headless PipeWire of its own (bench/private_pipewire.sh).
# Usage: bench/pipewire_write_wait.sh [build-dir] [runs]   (default build/default, 20)
set -euo pipefail

runs="${2:-20}"
source "$(dirname "$0")/private_pipewire.sh"
export TAVRIN_BENCH_ENGINE=pipewire
source "$(dirname "$0")/private_server.sh"

"$helper" list-devices >/dev/null
# A stopped process takes no SIGTERM until it runs again.
eval "original_$(declare -f stop_private_pipewire)"
stop_private_pipewire() {
  kill -CONT "$wp_daemon" 2>/dev/null || true
  original_stop_private_pipewire
}
kill -STOP "$wp_daemon"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
python3 - "$helper" "$runs" <<'PY'
import statistics, subprocess, sys, time
helper, runs = sys.argv[1], int(sys.argv[2])
quiet = subprocess.DEVNULL
def list_devices():
    start = time.perf_counter()
    subprocess.run([helper, "list-devices"], stdout=quiet, check=True)
    return time.perf_counter() - start
idle, busy, writes = [], [], []
for i in range(runs):
    for mode in ("idle", "busy") if i % 2 == 0 else ("busy", "idle"):
        if mode == "idle":
            idle.append(list_devices())
            continue
        start = time.perf_counter()
        writer = subprocess.Popen([helper, "set-default-output", "--uid", "headphones"], stdout=quiet)
        # Well inside the write's wait: its call has reached the server.
        time.sleep(0.1)
        busy.append(list_devices())
        writer.wait()
        writes.append(time.perf_counter() - start)
ms = lambda xs: f"median {statistics.median(xs) * 1e3:6.1f} ms  max {max(xs) * 1e3:6.1f} ms"
print(f"list-devices, idle server           {ms(idle)}  ({runs} runs)")
print(f"list-devices, another write waiting {ms(busy)}  ({runs} runs)")
print(f"the waiting set-default-output      {ms(writes)}")
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
