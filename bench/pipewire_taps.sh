#!/usr/bin/env bash
# start-system followed by stop against a warm server on the pipewire engine
# (a tap node, an aggregate source and their links made in PipeWire, then
# removed), next to starting two processes that do nothing, on a private
# headless PipeWire of its own.
# Usage: bench/pipewire_taps.sh [build-dir]   (default build/default)
set -euo pipefail

source "$(dirname "$0")/private_pipewire.sh"
export TAVRIN_BENCH_ENGINE=pipewire
source "$(dirname "$0")/private_server.sh"

hyperfine -N --warmup 5 --runs 100 --export-json "$tmp/runs.json" \
  "sh -c '/bin/true && /bin/true'" \
  "sh -c '$helper start-system >/dev/null && $helper stop >/dev/null'" >/dev/null

python3 - "$tmp/runs.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
for r in results:
    name = "start-system + stop" if "start-system" in r["command"] else "/bin/true twice"
    print(f"{name:<22} median {r['median'] * 1e3:7.2f} ms  {r['median'] / base:5.2f}x")
PY
