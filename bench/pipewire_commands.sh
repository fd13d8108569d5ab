#!/usr/bin/env bash
# Device commands against a warm server on the pipewire engine, next to
# starting a process at all (/bin/true) and to PipeWire's own tools; then the
# idle server's CPU time and resident memory. Runs on a private
# headless PipeWire of its own (bench/private_pipewire.sh).
# Usage: bench/pipewire_commands.sh [build-dir] [idle-seconds]   (default build/default, 10)
set -euo pipefail

idle="${2:-10}"
source "$(dirname "$0")/private_pipewire.sh"
export TAVRIN_BENCH_ENGINE=pipewire
source "$(dirname "$0")/private_server.sh"

uid="$("$helper" list-devices | python3 -c 'import json,sys; print(next(d["uid"] for d in json.load(sys.stdin) if d["isDefaultOutput"]))')"
"$helper" set-mute --uid "$uid" --on 0 >/dev/null

hyperfine -N --warmup 20 --runs 300 --export-json "$tmp/runs.json" \
  "/bin/true" \
  "$helper list-devices" \
  "$helper get-mute --uid $uid" \
  "$helper set-mute --uid $uid --on 0" \
  "wpctl status" \
  "wpctl get-volume @DEFAULT_AUDIO_SINK@" >/dev/null

python3 - "$tmp/runs.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
true = results[0]["median"]
for r in results:
    print(f"{r['command'].split('/')[-1]:<45} median {r['median'] * 1e6:7.0f} us  {r['median'] / true:5.2f}x /bin/true")
PY

ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }
before="$(ticks)"
sleep "$idle"
after="$(ticks)"
hz="$(getconf CLK_TCK)"
rss="$(awk '/VmRSS/ {print $2, $3}' "/proc/$server/status")"
echo "idle server over ${idle} s: CPU $(( (after - before) * 1000 / hz )) ms, resident memory ${rss}"
