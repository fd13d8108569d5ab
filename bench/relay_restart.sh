#!/usr/bin/env bash
# The relay across an audio-system restart: the peak level on the speakers
# (the default output device) while the relay plays a tone and its server is
# killed and started again, and the time until the microphone works again.
#
# Method: a private server; the relay fed a 1 kHz tone at real time. Each run
# kills the server (SIGKILL), starts the next one at the same socket and, the
# moment it answers (t0), starts a recorder on its speakers. Figures per run:
# t0 -> "microphone_restored" on the relay's output; t0 -> arrival of the
# first loud sample (above -40 dBFS) at a recorder started on the microphone
# once it exists again; and the peak of the speakers' recording over 1.5 s
# after t0 (0 means nothing reached them).
# Usage: bench/relay_restart.sh [build-dir] [runs]   (default build/default, 5)
set -euo pipefail

build="${1:-build/default}"
runs="${2:-5}"
helper="$build/tavrin-audio-helper"
sim="$build/tavrin-audio-server"
for exe in "$helper" "$sim"; do
  [[ -x "$exe" ]] || { echo "missing $exe: build it first" >&2; exit 1; }
done

python3 - "$helper" "$sim" "$runs" <<'PY'
import json, math, os, queue, select, shutil, signal, statistics, struct, subprocess, sys, tempfile, threading, time

helper, sim, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
tmp = tempfile.mkdtemp()
sock = os.path.join(tmp, "sock")
env = dict(os.environ, TAVRIN_AUDIO_SERVER_SOCKET=sock)
rate = 24000
chunk = struct.pack(f"<{rate // 20}h", *(int(16000 * math.sin(2 * math.pi * 1000 * i / rate))
                                          for i in range(rate // 20)))

def serve():
    server = subprocess.Popen([sim, "serve", "--socket", sock], stderr=subprocess.DEVNULL)
    while subprocess.run([sim, "ctl", "ping", "--socket", sock], capture_output=True).returncode != 0:
        time.sleep(0.005)
    return server

def record(uid):
    rec = subprocess.Popen([sim, "record", "--uid", uid, "--socket", sock],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    return rec

def collect(rec, seconds):
    """Samples of channel 0, and (arrival time, sample count) per read."""
    line = rec.stderr.readline()
    if not line:
        return [], []
    channels = json.loads(line)["channels"]
    data, stamps, until = bytearray(), [], time.monotonic() + seconds
    while time.monotonic() < until:
        r, _, _ = select.select([rec.stdout], [], [], until - time.monotonic())
        if not r:
            continue
        got = os.read(rec.stdout.fileno(), 65536)
        if not got:
            break
        data.extend(got)
        stamps.append((time.monotonic(), len(data) // (4 * channels)))
    rec.terminate()
    rec.wait()
    samples = struct.unpack(f"<{len(data) // 4}f", bytes(data[: len(data) // 4 * 4]))[::channels]
    return samples, stamps

server = serve()
relay = subprocess.Popen([helper, "relay", "--mic", "--pre-silence-ms", "50"], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
lines = queue.Queue()
threading.Thread(target=lambda: [lines.put(json.loads(l)) for l in relay.stdout], daemon=True).start()
assert lines.get(timeout=10)["event"] == "ready"
feeding = True
def feed():
    next_at = time.monotonic()
    while feeding:
        try:
            relay.stdin.write(chunk)
        except BrokenPipeError:
            return
        next_at += 0.05
        time.sleep(max(0, next_at - time.monotonic()))
feeder = threading.Thread(target=feed, daemon=True)
feeder.start()
time.sleep(0.5)

peaks, restored, first_audio = [], [], []
try:
    for run in range(runs):
        server.send_signal(signal.SIGKILL)
        server.wait()
        server = serve()
        t0 = time.monotonic()
        speakers = record("BuiltInSpeakerDevice")
        spoken = {}
        reader = threading.Thread(target=lambda: spoken.update(zip(("samples", "stamps"), collect(speakers, 1.5))))
        reader.start()
        deadline = t0 + 15
        while time.monotonic() < deadline:
            try:
                line = lines.get(timeout=deadline - time.monotonic())
            except queue.Empty:
                break
            if line.get("event") == "microphone_restored":
                restored.append(1000 * (time.monotonic() - t0))
                break
        else:
            print(f"run {run}: the microphone did not come back within 15 s")
        mic, stamps = collect(record("com.tavrinapp.mic.aggregate"), 1.0)
        onset = next((i for i, s in enumerate(mic) if abs(s) > 0.01), None)
        if onset is not None:
            first_audio.append(1000 * (next(t for t, count in stamps if count > onset) - t0))
        else:
            print(f"run {run}: the microphone stayed silent")
        reader.join()
        peaks.append(max((abs(s) for s in spoken.get("samples", [])), default=0.0))
        print(f"run {run}: speakers peak {peaks[-1]:.6f} over {len(spoken.get('samples', [])) / 48000:.2f} s, "
              f"restored after {restored[-1] if restored else float('nan'):.1f} ms, "
              f"first microphone audio after {first_audio[-1] if first_audio else float('nan'):.1f} ms")
        time.sleep(0.5)
finally:
    feeding = False
    feeder.join()
    relay.stdin.close()
    relay.wait(timeout=10)
    server.terminate()
    server.wait()
    shutil.rmtree(tmp)

print(f"speakers across {runs} restarts: peak {max(peaks):.6f} (0 = silent)")
for name, values in (("server answering -> microphone_restored", restored),
                     ("server answering -> first loud sample at a microphone recorder", first_audio)):
    if values:
        values.sort()
        print(f"{name}: runs {len(values)}, median {statistics.median(values):.1f} ms, "
              f"worst {values[-1]:.1f} ms, best {values[0]:.1f} ms")
PY
