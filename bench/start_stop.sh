#!/usr/bin/env bash
# Cost of `start-system` (clean-up, tap, aggregate) and of `stop` (removing a
# live pair) against a running audio system, next to the cost of starting a
# process at all (/bin/true). Prints the median ratios.
# Usage: bench/start_stop.sh [build-dir]   (default build/default)
set -euo pipefail

source "$(dirname "$0")/private_server.sh"

"$helper" start-system >/dev/null

# Every start-system replaces the pair of the run before; every stop gets a
# fresh pair to remove from its own preparation run.
hyperfine -N --warmup 10 --runs 300 --export-json "$tmp/runs.json" \
  --prepare "/bin/true" --command-name "start-system" "$helper start-system" \
  --prepare "$helper start-system" --command-name "stop" "$helper stop" \
  --prepare "/bin/true" --command-name "/bin/true" "/bin/true"

python3 - "$tmp/runs.json" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
true = results["/bin/true"]
for name in ("start-system", "stop"):
    print(f"median {name} {results[name] * 1e6:.0f} us, /bin/true {true * 1e6:.0f} us, "
          f"ratio {results[name] / true:.2f} (target <= 2)")
PY
