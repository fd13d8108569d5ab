#!/usr/bin/env bash
# Cost of one `list-devices` run against a running audio system, next to the
# cost of starting a process at all (/bin/true). Prints the median ratio.
# Usage: bench/list_devices.sh [build-dir]   (default build/default)
set -euo pipefail

build="${1:-build/default}"
helper="$build/tavrin-audio-helper"
sim="$build/tavrin-audio-sim"
for exe in "$helper" "$sim"; do
  [[ -x "$exe" ]] || { echo "missing $exe: build it first" >&2; exit 1; }
done

tmp="$(mktemp -d)"
sock="$tmp/sock"
"$sim" serve --socket "$sock" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$tmp"' EXIT

export TAVRIN_AUDIO_SIM_SOCKET="$sock"
for _ in $(seq 200); do
  "$sim" ctl state >/dev/null 2>&1 && break
  sleep 0.05
done
"$helper" list-devices >/dev/null

hyperfine -N --warmup 20 --runs 500 --export-json "$tmp/runs.json" \
  "$helper list-devices" "/bin/true"

python3 - "$tmp/runs.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
helper, true = (r["median"] for r in results)
print(f"median list-devices {helper * 1e6:.0f} us, /bin/true {true * 1e6:.0f} us, "
      f"ratio {helper / true:.2f} (target <= 1.5)")
PY
