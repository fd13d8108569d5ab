#!/usr/bin/env bash
# A client's stream through the server on the pipewire engine, side by side
# with pw-cat, in one run on a private PipeWire: the CPU share of one core
# (client plus server, against pw-cat alone; the daemon's own share beside)
# while audio is written in real time in 10 ms blocks, and the latency from
# the first write to the first non-silent sample a recorder gets.
#
# Ours is `relay --mic` recorded from the microphone aggregate when the relay
# starts on this engine, else the server's own `play` client on the speakers
# recorded from their monitor; pw-cat then feeds a source of its own, or the
# speakers, to match. Each writes half a second of silence before the tone.
# Latency method as bench/relay_latency.sh (bench/stamped_recording.py): the
# first sample above -40 dBFS by the recording's clock, against the tone's
# first write.
# Usage: bench/pipewire_streams.sh [build-dir] [seconds] [runs]   (default build/default, 20, 5)
set -euo pipefail

seconds="${2:-20}"
runs="${3:-5}"
source "$(dirname "$0")/private_pipewire.sh"
export TAVRIN_BENCH_ENGINE=pipewire
source "$(dirname "$0")/private_server.sh"

PYTHONPATH="$(dirname "$0")" python3 - "$helper" "$sim" "$server" "$pw_daemon" "$seconds" "$runs" <<'PY'
import json, math, os, statistics, struct, subprocess, sys, time
from stamped_recording import StampedRecording

helper, sim, server, daemon = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
seconds, runs = float(sys.argv[5]), int(sys.argv[6])
tick = os.sysconf("SC_CLK_TCK")
rec_rate, rec_channels = 48000, 2

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

def pcm16(rate, hz, n, start=0):
    return struct.pack(f"<{n}h", *(int(16000 * math.sin(2 * math.pi * hz * (start + i) / rate)) for i in range(n)))

def float_stereo(rate, hz, n, start=0):
    out = []
    for i in range(n):
        s = 0.5 * math.sin(2 * math.pi * hz * (start + i) / rate)
        out += (s, s)
    return struct.pack(f"<{2 * n}f", *out)

# Which of ours runs here: the relay needs the aggregate this engine may not make yet.
probe = subprocess.Popen([helper, "relay", "--mic"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, bufsize=0)
line = probe.stdout.readline()
use_relay = line and json.loads(line).get("event") == "ready"
probe.stdin.close()
probe.wait()

if use_relay:
    ours_name = "relay --mic (helper + server)"
    ours_cmd = [helper, "relay", "--mic"]
    ours_target = ["--target", "com.tavrinapp.mic.aggregate"]
    ours_block = lambda k: pcm16(24000, 1000, 240, 240 * k)
    cat_cmd = ["pw-cat", "-p", "-P", "{ media.class=Audio/Source node.name=bench_source }",
               "--format", "s16", "--rate", "24000", "--channels", "1", "-"]
    cat_target = ["--target", "bench_source"]
    cat_block = ours_block
else:
    ours_name = "server play client (client + server)"
    ours_cmd = [sim, "play", "--uid", "speakers"]
    ours_target = ["-P", "{ stream.capture.sink=true }", "--target", "speakers"]
    ours_block = lambda k: float_stereo(48000, 1000, 480, 480 * k)
    cat_cmd = ["pw-cat", "-p", "--target", "speakers", "--format", "s16", "--rate", "24000", "--channels", "1", "-"]
    cat_target = ours_target
    cat_block = lambda k: pcm16(24000, 1000, 240, 240 * k)

def recorder(target):
    return subprocess.Popen(["pw-record", *target, "--format", "f32", "--channels", str(rec_channels),
                             "--rate", str(rec_rate), "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            bufsize=0)

def node_exists(name):
    listed = subprocess.run(["pw-cli", "ls", "Node"], capture_output=True, text=True).stdout
    return f'node.name = "{name}"' in listed

def start_player(cmd, relay):
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE if relay else subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, bufsize=0)
    if relay:
        assert json.loads(p.stdout.readline())["event"] == "ready"
    elif "bench_source" in " ".join(cmd):
        # pw-record falls back to the default source when its target is not there yet; the
        # unrecorded source would then never read its input and the writes would block.
        deadline = time.monotonic() + 5
        while not node_exists("bench_source"):
            assert time.monotonic() < deadline, "pw-cat's source never appeared"
            time.sleep(0.02)
    return p

def one(cmd, relay, target, block, measure_cpu):
    """Latency of one run; with measure_cpu, also the CPU shares over `seconds`."""
    player = start_player(cmd, relay)
    rec = recorder(target)
    recording = StampedRecording(rec.stdout, rec_channels)
    pump = recording.pump
    # Silence first, paced, as a live source writes while nothing is said.
    silence = bytes(len(block(0)))
    warm = time.monotonic()
    for k in range(50):
        player.stdin.write(silence)
        pump(warm + (k + 1) / 100)
    base = recording.frames()
    length = seconds if measure_cpu else 1.0
    pids = [player.pid] + ([server] if cmd[0] != "pw-cat" else [])
    cpu0 = [cpu_seconds(p) for p in pids] + [cpu_seconds(daemon)]
    first_write = time.monotonic()
    for k in range(int(length * 100)):
        player.stdin.write(block(k))
        pump(first_write + (k + 1) / 100)
    wall = time.monotonic() - first_write
    cpu1 = [cpu_seconds(p) for p in pids] + [cpu_seconds(daemon)]
    pump(time.monotonic() + 0.3)
    player.stdin.close()
    player.wait()
    rec.terminate()
    rec.wait()
    onset = recording.onset(base)
    latency = None if onset is None else recording.clock(rec_rate) + onset / rec_rate - first_write
    shares = None
    if measure_cpu:
        client = sum(b - a for a, b in zip(cpu0[:-1], cpu1[:-1])) / wall
        shares = (client, (cpu1[-1] - cpu0[-1]) / wall)
    return latency, shares

cat_short = cat_cmd[:-1] + ["--latency", "10ms", "-"]
rows = [(ours_name, ours_cmd, use_relay, ours_target, ours_block),
        ("pw-cat (alone, its default latency)", cat_cmd, False, cat_target, cat_block),
        ("pw-cat --latency 10ms (alone)", cat_short, False, cat_target, cat_block)]
print(f"quantum: the graph's own; {seconds:.0f} s paced for CPU, {runs} runs of 1 s for latency")
for name, cmd, relay, target, block in rows:
    _, (client, pipewire) = one(cmd, relay, target, block, True)
    latencies = [l for l in (one(cmd, relay, target, block, False)[0] for _ in range(runs)) if l is not None]
    lat = (f"median {statistics.median(latencies) * 1000:6.1f} ms, min {min(latencies) * 1000:6.1f}, "
           f"max {max(latencies) * 1000:6.1f}") if latencies else "no tone recorded"
    print(f"{name:<40} CPU {client * 100:5.2f} % of a core (pipewire daemon {pipewire * 100:5.2f} %); "
          f"first write -> recorded: {lat}")
PY
