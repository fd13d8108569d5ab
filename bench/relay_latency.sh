#!/usr/bin/env bash
# Latency from the host's first write to the first non-silent sample a
# recording app gets from the microphone, for a host that writes 10 ms blocks
# in real time (as a live source does) and for one that writes half a second
# at once.
#
# Method (bench/stamped_recording.py): the recorder streams float32 on its
# standard output; every read is stamped with its arrival time and the running
# sample count, and the recording's clock placed from them. The first
# sample above -40 dBFS then has the time clock + index/rate, and the latency
# is that time minus the moment of the first write. The arrival time of that
# sample itself is printed as well (an upper bound that adds delivery delay).
# Target: within the prebuffer (120 ms) plus two device periods (2 x 10 ms).
# Written at once, the prebuffer fills with the first write and the figure is
# the path alone.
# Usage: bench/relay_latency.sh [build-dir] [runs]   (default build/default, 10)
set -euo pipefail

runs="${2:-10}"
source "$(dirname "$0")/private_server.sh"

PYTHONPATH="$(dirname "$0")" python3 - "$helper" "$sim" "$runs" <<'PY'
import json, math, statistics, struct, subprocess, sys, time
from stamped_recording import StampedRecording

helper, sim, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
rate = 24000
tone = struct.pack(f"<{rate // 2}h", *(int(16000 * math.sin(2 * math.pi * 1000 * i / rate))
                                       for i in range(rate // 2)))
block = rate // 100
figures = {}
for run, paced in [(r, p) for p in (True, False) for r in range(runs)]:
    clocked, arrived = figures.setdefault(paced, ([], []))
    relay = subprocess.Popen([helper, "relay", "--mic", "--pre-silence-ms", "50"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, bufsize=0)
    ready = json.loads(relay.stdout.readline())
    assert ready["event"] == "ready", ready
    rec = subprocess.Popen([sim, "record", "--uid", "com.tavrinapp.mic.aggregate"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    fmt = json.loads(rec.stderr.readline())
    device_rate, channels = fmt["sample_rate"], fmt["channels"]
    recording = StampedRecording(rec.stdout, channels)
    pump = recording.pump
    pump(time.monotonic() + 0.5)
    first_write = time.monotonic()
    if paced:
        for k in range(0, len(tone), 2 * block):
            relay.stdin.write(tone[k:k + 2 * block])
            pump(first_write + (k // 2 + block) / rate)
    else:
        relay.stdin.write(tone)
    pump(time.monotonic() + 0.3 if paced else time.monotonic() + 0.8)
    relay.stdin.close()
    # Reading on while the relay plays out: a recorder whose pipe is full cannot see SIGTERM.
    give_up = time.monotonic() + 15
    while relay.poll() is None and time.monotonic() < give_up:
        pump(time.monotonic() + 0.05)
    if relay.poll() is None:
        relay.kill()
        print(f"run {run}: the relay did not stop within 15 s after the end of its input")
    relay.wait()
    rec.terminate()
    rec.stdout.read()
    rec.wait()
    onset = recording.onset()
    if onset is None:
        print(f"run {run}: no audio reached the microphone")
        continue
    clocked.append(1000 * (recording.clock(device_rate) + onset / device_rate - first_write))
    arrived.append(1000 * (recording.arrival(onset) - first_write))

for paced, (clocked, arrived) in figures.items():
    how = "10 ms blocks in real time" if paced else "0.5 s at once"
    for name, values in (("by the recording's clock", clocked), ("by arrival at the recorder", arrived)):
        if values:
            values.sort()
            print(f"relay first write ({how}) -> first non-silent mic sample, {name}: runs {len(values)}, "
                  f"median {statistics.median(values):.1f} ms, worst {values[-1]:.1f} ms, "
                  f"best {values[0]:.1f} ms" + (" (target: prebuffer 120 ms + 2 periods 20 ms = 140 ms)"
                                               if paced else ""))
PY
