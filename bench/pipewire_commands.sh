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

python3 "$(dirname "$0")/alternating_runs.py" 300 /bin/true \
  "/bin/true=/bin/true" \
  "list-devices=$helper list-devices" \
  "get-mute=$helper get-mute --uid $uid" \
  "set-mute (no change)=$helper set-mute --uid $uid --on 0" \
  "wpctl status=wpctl status" \
  "wpctl get-volume=wpctl get-volume @DEFAULT_AUDIO_SINK@"

ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }
before="$(ticks)"
sleep "$idle"
after="$(ticks)"
hz="$(getconf CLK_TCK)"
rss="$(awk '/VmRSS/ {print $2, $3}' "/proc/$server/status")"
echo "idle server over ${idle} s: CPU $(( (after - before) * 1000 / hz )) ms, resident memory ${rss}"
