#!/usr/bin/env bash
# `relay --mic` against `pw-cat --playback -` on a private PipeWire, each fed
# 24 kHz mono s16 in real time (10 ms blocks) while pw-record records it:
# CPU (every thread's schedstat time, helper + server against pw-cat) and
# wake-ups (voluntary + involuntary context switches of every thread) per
# second, alternating the two, a few rounds.
# Usage: bench/relay_against_pwcat.sh [build-dir] [seconds] [rounds]   (default build/default, 10, 3)
set -euo pipefail

seconds="${2:-10}"
rounds="${3:-3}"
source "$(dirname "$0")/private_pipewire.sh"
export TAVRIN_BENCH_ENGINE=pipewire
source "$(dirname "$0")/private_server.sh"

python3 - "$helper" "$server" "$seconds" "$rounds" <<'PY'
import json, math, os, struct, subprocess, sys, time

helper, server, seconds, rounds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])

def threads(pid):
    try:
        return [f"/proc/{pid}/task/{t}" for t in os.listdir(f"/proc/{pid}/task")]
    except FileNotFoundError:
        return []

def usage(pids):
    """ns on a CPU and context switches, summed over every thread of the processes."""
    ns = switches = 0
    for pid in pids:
        for task in threads(pid):
            try:
                with open(f"{task}/schedstat") as f:
                    ns += int(f.read().split()[0])
                with open(f"{task}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
            except FileNotFoundError:
                pass
    return ns, switches

n = 240
blocks = [struct.pack(f"<{n}h", *(int(12000 * math.sin(2 * math.pi * 1000 * (k * n + i) / 24000))
                                   for i in range(n))) for k in range(100)]

def run(ours):
    if ours:
        cmd, target = [helper, "relay", "--mic"], "com.tavrinapp.mic.aggregate"
    else:
        cmd = ["pw-cat", "-p", "-P", "{ media.class=Audio/Source node.name=bench_source }",
               "--format", "s16", "--rate", "24000", "--channels", "1", "-"]
        target = "bench_source"
    player = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE if ours else subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, bufsize=0)
    if ours:
        assert json.loads(player.stdout.readline())["event"] == "ready"
    else:
        deadline = time.monotonic() + 5
        while 'bench_source' not in subprocess.run(["pw-cli", "ls", "Node"], capture_output=True, text=True).stdout:
            assert time.monotonic() < deadline
            time.sleep(0.02)
    rec = subprocess.Popen(["pw-record", "--target", target, "--format", "f32", "--channels", "2", "--rate",
                            "48000", "/dev/null"], stderr=subprocess.DEVNULL)
    pids = [player.pid] + ([server] if ours else [])
    start = time.monotonic()
    for k in range(50):  # settling
        player.stdin.write(blocks[k % 100])
        time.sleep(max(0, start + (k + 1) / 100 - time.monotonic()))
    ns0, sw0 = usage(pids)
    t0 = time.monotonic()
    for k in range(int(seconds * 100)):
        player.stdin.write(blocks[k % 100])
        time.sleep(max(0, t0 + (k + 1) / 100 - time.monotonic()))
    wall = time.monotonic() - t0
    ns1, sw1 = usage(pids)
    player.stdin.close()
    player.wait()
    rec.terminate()
    rec.wait()
    return (ns1 - ns0) / 1e6 / wall, (sw1 - sw0) / wall

rows = {"relay --mic (helper + server)": True, "pw-cat --playback - (default latency)": False}
figures = {name: [] for name in rows}
for _ in range(rounds):
    for name, ours in rows.items():
        figures[name].append(run(ours))
for name, runs in figures.items():
    print(f"{name:<40} " + "  ".join(f"{cpu:5.1f} ms CPU/s {woke:5.0f} wake-ups/s" for cpu, woke in runs))
PY
