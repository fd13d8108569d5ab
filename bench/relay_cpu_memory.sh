#!/usr/bin/env bash
# The relay playing audio paced in real time with a recording app on the
# microphone: its CPU share of one core (utime+stime from /proc/PID/stat over
# the wall time of the run) and its peak resident memory (VmHWM).
# Usage: bench/relay_cpu_memory.sh [build-dir] [seconds]   (default build/default, 60)
set -euo pipefail

seconds="${2:-60}"
source "$(dirname "$0")/private_server.sh"

python3 - "$helper" "$sim" "$seconds" <<'PY'
import json, math, os, struct, subprocess, sys, time

helper, sim, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
rate, chunk_s = 24000, 0.02
tick = os.sysconf("SC_CLK_TCK")

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime, stime

def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1

relay = subprocess.Popen([helper, "relay", "--mic"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, bufsize=0)
ready = json.loads(relay.stdout.readline())
assert ready["event"] == "ready", ready
recorder = subprocess.Popen([sim, "record", "--uid", "com.tavrinapp.mic.aggregate"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
n = int(rate * chunk_s)
frames = [struct.pack(f"<{n}h", *(int(12000 * math.sin(2 * math.pi * 440 * (k * n + i) / rate))
                                   for i in range(n))) for k in range(50)]
cpu0, wall0 = cpu_seconds(relay.pid), time.monotonic()
chunks = int(seconds / chunk_s)
for k in range(chunks):
    relay.stdin.write(frames[k % len(frames)])
    delay = wall0 + (k + 1) * chunk_s - time.monotonic()
    if delay > 0:
        time.sleep(delay)
cpu1, wall1 = cpu_seconds(relay.pid), time.monotonic()
peak = peak_kib(relay.pid)
relay.stdin.close()
lines = [json.loads(l) for l in relay.stdout.read().splitlines()]
relay.wait()
recorder.terminate()
recorder.wait()
stopped = lines[-1]
share = 100 * (cpu1 - cpu0) / (wall1 - wall0)
print(f"relay, {wall1 - wall0:.1f} s of audio paced in real time, mic recorded: "
      f"CPU {share:.2f} % of one core (target < 1 %), peak RSS {peak / 1024:.2f} MiB (target < 4 MB); "
      f"frames_in {stopped['frames_in']}, frames_out {stopped['frames_out']}, dry {stopped['dry']}, "
      f"drops {stopped['drops']}, drift_drops {stopped['drift_drops']}, reason {stopped['reason']}")
PY
