#!/usr/bin/env bash
# The relay playing audio paced in real time with a recording app on the
# microphone: the CPU of the helper and of the server it plays through (every
# thread's schedstat over the wall time of the run), their wakeups, and the
# helper's peak resident memory (VmHWM).
# Usage: bench/relay_cpu_memory.sh [build-dir] [seconds]   (default build/default, 60)
set -euo pipefail

seconds="${2:-60}"
source "$(dirname "$0")/private_server.sh"

PYTHONPATH="$(dirname "$0")" python3 - "$helper" "$sim" "$seconds" "$server" <<'PY'
import json, math, struct, subprocess, sys, time
from process_figures import Sample, peak_kib

helper, sim, seconds, server = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
rate, chunk_s = 24000, 0.02

relay = subprocess.Popen([helper, "relay", "--mic"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, bufsize=0)
ready = json.loads(relay.stdout.readline())
assert ready["event"] == "ready", ready
recorder = subprocess.Popen([sim, "record", "--uid", "com.tavrinapp.mic.aggregate"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
n = int(rate * chunk_s)
frames = [struct.pack(f"<{n}h", *(int(12000 * math.sin(2 * math.pi * 440 * (k * n + i) / rate))
                                   for i in range(n))) for k in range(50)]
helper_only, both = Sample([relay.pid]), Sample([relay.pid, server])
wall0 = time.monotonic()
chunks = int(seconds / chunk_s)
for k in range(chunks):
    relay.stdin.write(frames[k % len(frames)])
    delay = wall0 + (k + 1) * chunk_s - time.monotonic()
    if delay > 0:
        time.sleep(delay)
alone, total = helper_only.stop(), both.stop()
peak = peak_kib(relay.pid)
relay.stdin.close()
lines = [json.loads(l) for l in relay.stdout.read().splitlines()]
relay.wait()
recorder.terminate()
recorder.wait()
stopped = lines[-1]
print(f"relay, {total['wall']:.1f} s of audio paced in real time, mic recorded: "
      f"CPU {alone['cpu_ms_per_s'] / 10:.2f} % of one core (target < 1 %), with the server "
      f"{total['cpu_ms_per_s'] / 10:.2f} %; wakeups {alone['wakeups_per_s']:.0f}/s, with the server "
      f"{total['wakeups_per_s']:.0f}/s; peak RSS {peak / 1024:.2f} MiB (target < 4 MB); "
      f"frames_in {stopped['frames_in']}, frames_out {stopped['frames_out']}, dry {stopped['dry']}, "
      f"drops {stopped['drops']}, drift_drops {stopped['drift_drops']}, reason {stopped['reason']}")
PY
