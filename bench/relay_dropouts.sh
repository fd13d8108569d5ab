#!/usr/bin/env bash
# Dropouts on the microphone: a host writes one second of a 1 kHz tone in 10 ms
# blocks in real time, a recording app records the microphone, and every
# silent stretch inside the tone (1 ms or longer) is a dropout. Prints, over
# all runs, how many recordings had one, how many there were, the longest
# stretch, and what the relay and the audio server counted meanwhile.
#
# --load N starts N busy loops beside it (killed at the end), so two cores
# carry a load of about N plus whatever else runs; the load average is printed.
# Usage: bench/relay_dropouts.sh [build-dir] [runs] [--load N]   (default build/default, 20, no load)
set -euo pipefail

load=0
args=()
while (($#)); do
  case "$1" in
    --load) load="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
runs="${2:-20}"
source "$(dirname "$0")/private_server.sh"

busy=()
stop_busy() { for pid in "${busy[@]+"${busy[@]}"}"; do kill "$pid" 2>/dev/null || true; done; }
trap 'stop_busy; kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for ((i = 0; i < load; i++)); do
  (while :; do :; done) &
  busy+=($!)
done

python3 - "$helper" "$sim" "$runs" "$load" <<'PY'
import json, math, os, struct, subprocess, sys, threading, time

helper, sim, runs, load = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rate, block = 24000, 240  # 10 ms blocks
blocks = [struct.pack(f"<{block}h", *(int(16000 * math.sin(2 * math.pi * 1000 * (k * block + i) / rate))
                                       for i in range(block))) for k in range(100)]

def server_state():
    out = subprocess.run([sim, "ctl", "state"], capture_output=True, text=True).stdout
    return json.loads(out) if out.strip() else {}

def server_losses(state):
    """Sums every loss counter the server reports on its devices (keys that end in _frames or _periods
    under "losses"); empty when the server reports none."""
    sums = {}
    for device in state.get("devices", []):
        for key, value in device.get("losses", {}).items():
            sums[key] = sums.get(key, 0) + value
    return sums

def silent_stretches(samples, device_rate):
    loud = [i for i, s in enumerate(samples) if abs(s) > 0.01]
    if not loud:
        return None
    stretches, run = [], 0
    for s in samples[loud[0]:loud[-1] + 1]:
        if abs(s) < 1e-4:
            run += 1
            continue
        if run * 1000 >= device_rate:  # 1 ms or longer; a 1 kHz tone never stays this near zero
            stretches.append(1000 * run / device_rate)
        run = 0
    return stretches

loads, with_gaps, gaps, longest, dry, lost, missing = [], 0, 0, 0.0, 0, {}, 0
before = server_losses(server_state())
for run in range(runs):
    relay = subprocess.Popen([helper, "relay", "--mic", "--pre-silence-ms", "50"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, bufsize=0)
    ready = json.loads(relay.stdout.readline())
    assert ready["event"] == "ready", ready
    rec = subprocess.Popen([sim, "record", "--uid", "com.tavrinapp.mic.aggregate"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    fmt = json.loads(rec.stderr.readline())
    data = bytearray()
    reader = threading.Thread(target=lambda: [data.extend(c) for c in iter(lambda: os.read(rec.stdout.fileno(), 65536), b"")])
    reader.start()
    time.sleep(0.2)
    start = time.monotonic()
    for k, chunk in enumerate(blocks):
        relay.stdin.write(chunk)
        delay = start + (k + 1) * block / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    relay.stdin.close()
    stopped = [json.loads(l) for l in relay.stdout.read().splitlines()][-1]
    relay.wait()
    time.sleep(0.1)
    rec.terminate()
    rec.wait()
    reader.join()
    loads.append(os.getloadavg()[0])
    channels = fmt["channels"]
    samples = struct.unpack(f"<{len(data) // 4}f", bytes(data[: len(data) // 4 * 4]))[::channels]
    stretches = silent_stretches(samples, fmt["sample_rate"])
    dry += stopped["dry_frames"]
    if stretches is None:
        missing += 1
        print(f"run {run}: no tone reached the microphone")
        continue
    if stretches:
        with_gaps += 1
        gaps += len(stretches)
        longest = max(longest, max(stretches))
        print(f"run {run}: silent stretches of " + ", ".join(f"{s:.1f}" for s in stretches) + " ms; relay dry_frames "
              f"{stopped['dry_frames']}")
after = server_losses(server_state())
lost = {k: after.get(k, 0) - before.get(k, 0) for k in after}

print(f"relay, {runs} one-second tone recordings written in 10 ms blocks in real time, {load} busy loops, "
      f"load average {min(loads):.1f}-{max(loads):.1f}: {with_gaps} recordings with dropouts, {gaps} dropouts, "
      f"longest silent stretch {longest:.1f} ms, {missing} without tone; relay dry_frames {dry}; "
      f"server losses {json.dumps(lost) if lost else 'not reported'}")
PY
