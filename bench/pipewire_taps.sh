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

python3 "$(dirname "$0")/alternating_runs.py" 100 "/bin/true twice" \
  "/bin/true twice=sh -c '/bin/true && /bin/true'" \
  "start-system + stop=sh -c '$helper start-system >/dev/null && $helper stop >/dev/null'"
