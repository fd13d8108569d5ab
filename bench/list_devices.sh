#!/usr/bin/env bash
# Cost of one `list-devices` run against a running audio system, next to the
# cost of starting a process at all (/bin/true). Prints the median ratio.
# Usage: bench/list_devices.sh [build-dir]   (default build/default)
set -euo pipefail
source "$(dirname "$0")/private_server.sh"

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
