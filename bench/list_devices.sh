#!/usr/bin/env bash
# Cost of one `list-devices` run on a private headless PipeWire (the server on
# its pipewire engine, warm) at 3, 23 and 103 devices, next to starting a
# process at all (/bin/true) and to PipeWire's own `wpctl status`: the
# requests the server answered for the run (the count `ctl ping` reports), and the
# median wall time of each command, the three taking turns run by run.
# Usage: bench/list_devices.sh [build-dir] [runs]   (default build/default, 300)
set -euo pipefail

runs="${2:-300}"
source "$(dirname "$0")/private_pipewire.sh"
export TAVRIN_BENCH_ENGINE=pipewire
source "$(dirname "$0")/private_server.sh"

requests() { "$sim" ctl ping | python3 -c 'import json, sys; print(json.load(sys.stdin)["requestsAnswered"])'; }
device_count() { "$sim" ctl state | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["devices"]))'; }

made=0
# Null sinks made with pw-cli until the server sees `want` devices.
grow_to() {
  local want="$1" have
  have="$(device_count)"
  while (( have < want )); do
    made=$((made + 1))
    pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=bench_sink_$made
      node.description=\"Bench Sink $made\" media.class=Audio/Sink object.linger=true
      audio.position=[ FL FR ] }" >/dev/null
    have=$((have + 1))
  done
  for _ in $(seq 500); do
    [[ "$(device_count)" -ge "$want" ]] && return
    sleep 0.02
  done
  echo "the server sees $(device_count) devices, not $want" >&2
  exit 1
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for devices in 3 23 103; do
  grow_to "$devices"
  "$helper" list-devices >/dev/null
  before="$(requests)"
  listed="$("$helper" list-devices | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')"
  after="$(requests)"
  # The second `ctl ping` counts itself once.
  trips=$((after - before - 1))
  python3 - "$runs" "$devices" "$listed" "$trips" "$helper" <<'PY'
import os, statistics, sys, time

runs, devices, listed, trips, helper = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
commands = [["/bin/true"], [helper, "list-devices"], ["wpctl", "status"]]
names = ["/bin/true", "list-devices", "wpctl status"]
null = os.open(os.devnull, os.O_WRONLY)
actions = [(os.POSIX_SPAWN_DUP2, null, 1)]

def once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if status != 0:
        sys.exit(f"{' '.join(argv)} failed: {status}")
    return elapsed

for _ in range(20):
    for argv in commands:
        once(argv)
times = [[] for _ in commands]
for _ in range(runs):
    for i, argv in enumerate(commands):
        times[i].append(once(argv))
true = statistics.median(times[0])
print(f"{devices} devices ({listed} listed): list-devices costs {trips} requests")
for name, t in zip(names, times):
    m = statistics.median(t)
    print(f"  {name:<13} median {m / 1e3:8.0f} us  {m / true:6.2f}x /bin/true")
PY
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
