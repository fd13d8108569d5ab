#!/usr/bin/env bash
# The audio system under a crowd of hosts: eight hosts, each on identities of
# its own, run start-system / status / tap-mute / stop in a loop while a few
# `watch` processes listen, for a minute. Prints the runs and failures per
# command, what was left behind (taps and aggregates), and the server's open
# descriptors and resident memory before and after.
# Usage: bench/server_load.sh [build-dir] [seconds]   (default build/default, 60)
set -euo pipefail

source "$(dirname "$0")/private_server.sh"
seconds="${2:-60}"
hosts=8
watchers=3
server_pid="$("$sim" ctl ping | python3 -c 'import json,sys; print(json.load(sys.stdin)["pid"])')"

figures() {
  local fds rss
  fds="$(ls "/proc/$server_pid/fd" | wc -l)"
  rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")"
  echo "$1: descriptors $fds, resident ${rss} KiB"
}

figures "server before"

host() {
  local i="$1" end="$2" log="$tmp/host-$i.log"
  local ids=(--aggregate-uid "bench.load.aggregate.$i"
             --tap-uuid "$(printf '6F1C3E2A-9B4D-4E7A-8C1F-%012X' "$i")")
  while ((SECONDS < end)); do
    for cmd in start-system status tap-mute stop; do
      local extra=()
      [[ $cmd == tap-mute ]] && extra=(--mute muted-when-tapped)
      if "$helper" "$cmd" "${ids[@]}" "${extra[@]}" >/dev/null 2>>"$tmp/host-$i.err"; then
        echo "$cmd ok" >>"$log"
      else
        echo "$cmd failed" >>"$log"
      fi
    done
  done
}

end=$((SECONDS + seconds))
pids=()
for i in $(seq "$watchers"); do
  "$helper" watch --seconds "$((seconds + 2))" >"$tmp/watch-$i.out" 2>"$tmp/watch-$i.err" &
  pids+=($!)
done
for i in $(seq "$hosts"); do
  host "$i" "$end" &
  pids+=($!)
done
watch_failures=0
for pid in "${pids[@]}"; do
  wait "$pid" || watch_failures=$((watch_failures + 1))
done

cat "$tmp"/host-*.log | sort | uniq -c | awk '{printf "%-14s %-7s %d\n", $2, $3, $1}'
echo "processes that failed (hosts and watchers): $watch_failures"
for i in $(seq "$watchers"); do
  echo "watch $i: $(grep -c '"event"' "$tmp/watch-$i.out") lines, last $(tail -n 1 "$tmp/watch-$i.out" | cut -c1-60)"
done
if cat "$tmp"/host-*.err 2>/dev/null | grep -q .; then
  echo "first errors:"
  cat "$tmp"/host-*.err | sort | uniq -c | sort -rn | head -n 5
fi
"$sim" ctl state | python3 -c '
import json, sys
state = json.load(sys.stdin)
aggregates = [d["uid"] for d in state["devices"] if "aggregate" in d]
taps, listeners = len(state["taps"]), state["listeners"]
print(f"left behind: {taps} taps, {len(aggregates)} aggregates, {listeners} listeners")
'
figures "server after"
