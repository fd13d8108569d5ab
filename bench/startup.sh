#!/usr/bin/env bash
# Start-up cost of the helper on the paths that do no audio work (help, a
# parse failure), next to the cost of starting a process at all (/bin/true).
# Prints the median ratios; the target is <= 1.0.
# Usage: bench/startup.sh [build-dir]   (default build/default)
set -euo pipefail

build="${1:-build/default}"
helper="$build/tavrin-audio-helper"
[[ -x "$helper" ]] || { echo "missing $helper: build it first" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# The parse failure exits with status 2 by design, hence --ignore-failure.
hyperfine -N --ignore-failure --warmup 50 --runs "${RUNS:-1000}" --export-json "$tmp/runs.json" \
  --command-name "help" "$helper help" \
  --command-name "parse-failure" "$helper status --pid abc" \
  --command-name "/bin/true" "/bin/true"

python3 - "$tmp/runs.json" "$helper" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
true = results["/bin/true"]
print(f"{sys.argv[2]}")
for name in ("help", "parse-failure"):
    print(f"median {name} {results[name] * 1e6:.0f} us, /bin/true {true * 1e6:.0f} us, "
          f"ratio {results[name] / true:.2f} (target <= 1.0)")
PY
