#!/usr/bin/env bash
# `relay --mic` against PipeWire's own `pw-cat` feeding a source of its own,
# side by side in one run on a private PipeWire, the two alternating run by
# run. Each is fed 24 kHz mono PCM16 in 10 ms blocks at real time and recorded
# (pw-record from the node; the simulated machine's own recorder when the
# relay runs on the sim engine). On the pipewire engine three more rows place
# the latency: the relay recorded at its own stream, before the tap and the
# aggregate's loopback; pw-cat through PipeWire's own pw-loopback; and pw-cat
# in the relay's shape: into a null sink that plays nowhere, whose monitor
# pw-loopback carries to the source recorded.
#   CPU:      ms on a CPU per second of every thread of the helper and the
#             server (pw-cat: its own), from schedstat
#   wakeups:  context switches per second of those threads, in all and by thread
#   latency:  first tone write -> the read that brought the first non-silent
#             sample (an upper bound: it includes the delivery), and the same
#             placed by the recording's clock; the relay with --prebuffer-ms 0
#   peak RSS: VmHWM of the helper and of the server
# With load N > 0, N busy loops run meanwhile and each is fed for the given
# seconds: what it took per second of the 24,000 frames written each second.
# Usage: bench/relay_side_by_side.sh [build-dir] [engine] [seconds] [runs] [load]
#        (default build/default pipewire 10 3 0)
set -euo pipefail

export TAVRIN_BENCH_ENGINE="${2:-pipewire}"
seconds="${3:-10}"
runs="${4:-3}"
load="${5:-0}"
source "$(dirname "$0")/private_pipewire.sh"
source "$(dirname "$0")/private_server.sh"

PYTHONPATH="$(dirname "$0")" python3 - "$helper" "$sim" "$server" "$seconds" "$runs" "$load" \
  "$TAVRIN_BENCH_ENGINE" <<'PY'
import ctypes, faulthandler, json, math, signal, statistics, struct, subprocess, sys, threading, time
from process_figures import Sample, peak_kib, loadavg
from stamped_recording import StampedRecording

helper, sim, server = sys.argv[1], sys.argv[2], int(sys.argv[3])
seconds, runs, load, engine = float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
# A stuck run shows where it hangs instead of hanging the bench: every row's runs, with room to spare.
faulthandler.dump_traceback_later(60 + 5 * runs * (seconds + 30), exit=True)
rate, block = 24000, 240
mic = "com.tavrinapp.mic.aggregate"

def pcm16(k):
    return struct.pack(f"<{block}h", *(int(16000 * math.sin(2 * math.pi * 1000 * (block * k + i) / rate))
                                       for i in range(block)))
tone = [pcm16(k) for k in range(100)]
silence = bytes(2 * block)

def node_names():
    out = subprocess.run(["pw-cli", "ls", "Node"], capture_output=True, text=True).stdout
    return [line.split('"')[1] for line in out.splitlines() if "node.name = " in line]

def node_named(prefix):
    """The one node whose name starts so, once it is there."""
    deadline = time.monotonic() + 5
    while True:
        found = [n for n in node_names() if n.startswith(prefix)]
        if len(found) == 1:
            return found[0]
        assert time.monotonic() < deadline, f"no single node {prefix}*: {found}"
        time.sleep(0.02)

class Relay:
    def __init__(self, at_stream=False):
        # at_stream: recorded from the server's own player stream, before the tap and the aggregate.
        self.at_stream = at_stream
        self.name = "relay, recorded at its stream" if at_stream else "relay --mic (helper + server)"
    def start(self):
        self.p = subprocess.Popen([helper, "relay", "--mic", "--prebuffer-ms", "0", "--stats-s", "1"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        assert json.loads(self.p.stdout.readline())["event"] == "ready"
        self.lines = []
        def read():
            for line in self.p.stdout:
                self.lines.append((time.monotonic(), json.loads(line)))
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if engine == "sim":
            self.rec = subprocess.Popen([sim, "record", "--uid", mic], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, bufsize=0)
            fmt = json.loads(self.rec.stderr.readline())
            self.rate, channels = fmt["sample_rate"], fmt["channels"]
        else:
            self.rate, channels = 48000, 1
            target = node_named("tavrin-audio-server.play.") if self.at_stream else mic
            self.rec = subprocess.Popen(["pw-record", "--target", target, "--format", "f32", "--rate", "48000",
                                         "--channels", "1", "-"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, bufsize=0)
        return StampedRecording(self.rec.stdout, channels)
    def pids(self):
        return [self.p.pid, server]
    def played(self, since, until):
        """Frames played per second between two times, and the queue at either end, from "stats"."""
        stats = [(t, l) for t, l in self.lines if l.get("event") == "stats" and since <= t <= until]
        if len(stats) < 2:
            return {}
        (t0, a), (t1, b) = stats[0], stats[-1]
        return {"played_per_s": (b["frames_out"] - a["frames_out"]) / (t1 - t0),
                "queue_s": (a["ring_frames"] / rate, b["ring_frames"] / rate)}
    def finish(self):
        self.p.stdin.close()
        self.p.wait()
        self.reader.join()
        self.rec.terminate(); self.rec.wait()
        return self.lines[-1][1] if self.lines else {}

class PwCat:
    NAMES = {None: "pw-cat (its default latency)", "loopback": "pw-cat through pw-loopback",
             "null sink": "pw-cat, null sink, pw-loopback"}
    def __init__(self, via=None):
        # via "loopback": into a sink of PipeWire's own pw-loopback whose other side is the source recorded.
        # via "null sink": into a null sink that plays nowhere, whose monitor pw-loopback carries to the
        # source recorded: the shape of the relay's path (a tap, the aggregate's loopback, its source).
        self.via = via
        self.name = PwCat.NAMES[via]
    def start(self):
        self.lb = None
        if self.via == "null sink" and "bench_null" not in node_names():
            # Made once and kept: WirePlumber 0.4.13 crashes when it is destroyed after a run.
            made = subprocess.run(["pw-cli", "create-node", "adapter",
                                   "{ factory.name=support.null-audio-sink node.name=bench_null "
                                   "media.class=Audio/Sink priority.session=1 object.linger=true "
                                   "audio.position=[ MONO ] }"], capture_output=True, text=True)
            assert made.returncode == 0, made.stderr
            node_named("bench_null")
        if self.via == "null sink":
            capture = "target.object=bench_null stream.capture.sink=true node.name=bench_capture"
        else:
            capture = "media.class=Audio/Sink node.name=bench_sink"
        if self.via:
            self.lb = subprocess.Popen(["pw-loopback", "--capture-props", capture,
                                        "--playback-props", "media.class=Audio/Source node.name=bench_source"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            node_named("bench_capture" if self.via == "null sink" else "bench_sink")
        target = {"loopback": "bench_sink", "null sink": "bench_null"}.get(self.via)
        where = ["--target", target] if target else ["-P", "{ media.class=Audio/Source node.name=bench_source }"]
        self.p = subprocess.Popen(["pw-cat", "-p", *where,
                                   "--format", "s16", "--rate", "24000", "--channels", "1", "-"],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  bufsize=0)
        # Recorded before it exists, pw-record would take the default source instead.
        node_named("bench_source")
        self.rate = 48000
        self.rec = subprocess.Popen(["pw-record", "--target", "bench_source", "--format", "f32", "--rate",
                                     "48000", "--channels", "1", "-"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, bufsize=0)
        return StampedRecording(self.rec.stdout, 1)
    def pids(self):
        return [self.p.pid] + ([self.lb.pid] if self.lb else [])
    def finish(self):
        self.p.stdin.close(); self.p.wait()
        self.rec.terminate(); self.rec.wait()
        if self.lb:
            self.lb.terminate(); self.lb.wait()
        return {}

def one(player, length):
    recording = player.start()
    t = time.monotonic()
    for k in range(50):  # half a second of silence, as a live source writes before anyone speaks
        player.p.stdin.write(silence)
        recording.pump(t + (k + 1) / 100)
    base = recording.frames()
    sample = Sample(player.pids())
    first = time.monotonic()
    written = 0
    for k in range(int(length * 100)):
        if time.monotonic() - first >= length:
            break
        player.p.stdin.write(tone[k % len(tone)])
        written += block
        recording.pump(first + (k + 1) / 100)
    figures = sample.stop()
    figures["taken_per_s"] = written / (time.monotonic() - first)
    if isinstance(player, Relay):
        figures.update(player.played(first, time.monotonic()))
    figures["rss_kib"] = [peak_kib(p) for p in player.pids()]
    recording.pump(time.monotonic() + 0.3)
    figures["end"] = player.finish()
    onset = recording.onset(base)
    if onset is not None:
        figures["arrival_ms"] = 1000 * (recording.arrival(onset) - first)
        figures["clock_ms"] = 1000 * (recording.clock(player.rate) + onset / player.rate - first)
    return figures

def die_with_the_bench():
    # The watchdog ends the bench with _exit, past every finally: the kernel ends the loops then.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"], preexec_fn=die_with_the_bench) for _ in range(load)]
try:
    time.sleep(1 if load else 0)
    rows = [Relay(), PwCat()] + ([Relay(at_stream=True), PwCat(via="loopback"), PwCat(via="null sink")]
                                 if engine == "pipewire" else [])
    results = {r.name: [] for r in rows}
    for run in range(runs):
        for r in rows[run % len(rows):] + rows[:run % len(rows)]:
            results[r.name].append(one(r, seconds))
    print(f"engine {engine}; {runs} alternating runs of {seconds:.0f} s each; busy loops {load}; "
          f"load average {loadavg()}")
    for name, figs in results.items():
        med = lambda key: statistics.median(f[key] for f in figs if key in f) if any(key in f for f in figs) \
            else float("nan")
        rng = lambda key: (min(f[key] for f in figs if key in f), max(f[key] for f in figs if key in f)) \
            if any(key in f for f in figs) else (float("nan"),) * 2
        cpu, wake = rng("cpu_ms_per_s"), rng("wakeups_per_s")
        arr, clk = rng("arrival_ms"), rng("clock_ms")
        rss = [max(f["rss_kib"][i] for f in figs) / 1024 for i in range(len(figs[0]["rss_kib"]))]
        print(f"{name:<32} CPU {cpu[0]:5.1f}-{cpu[1]:5.1f} ms/s   wakeups {wake[0]:6.1f}-{wake[1]:6.1f} /s   "
              f"first write -> recorded: arrival {arr[0]:5.1f}-{arr[1]:5.1f} ms, clock {clk[0]:5.1f}-{clk[1]:5.1f} ms"
              f"   peak RSS {' + '.join(f'{m:.1f}' for m in rss)} MiB   "
              f"took {med('taken_per_s'):7.0f} frames/s of 24000")
        for f in figs:
            print("    by thread (pid/name: ms/s, wakeups/s): " + "; ".join(
                f"{n} {c:.1f} {w:.0f}" for n, c, w in sorted(f["threads"], key=lambda t: -t[2]) if w >= 1))
        for f in figs:
            end = f["end"]
            if end:
                queue = f.get("queue_s", (float("nan"),) * 2)
                print(f"    relay: played {f.get('played_per_s', float('nan')):7.0f} frames/s, queue "
                      f"{queue[0]:.2f} s -> {queue[1]:.2f} s; at the end frames_in {end.get('frames_in')} "
                      f"frames_out {end.get('frames_out')} dry {end.get('dry')} drops {end.get('drops')} "
                      f"drift_drops {end.get('drift_drops')}")
finally:
    for b in busy:
        b.kill(); b.wait()
PY
