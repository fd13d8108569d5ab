#!/usr/bin/env bash
# Start-up cost of the helper on the paths that do no audio work (help, a
# parse failure), next to the cost of starting a process at all (/bin/true).
# Prints the median ratios; the target is <= 1.0.
# Usage: bench/startup.sh [build-dir]   (default build/default)
set -euo pipefail

build="${1:-build/default}"
helper="$build/tavrin-audio-helper"
[[ -x "$helper" ]] || { echo "missing $helper: build it first" >&2; exit 1; }

echo "$helper"
python3 "$(dirname "$0")/alternating_runs.py" "${RUNS:-1000}" /bin/true \
  "help=$helper help" \
  "parse-failure=$helper status --pid abc" \
  "/bin/true=/bin/true"
