#!/usr/bin/env bash
# With the null backend every command that needs the audio system fails with
# one clear 'stop' error line and exit status 4; help still works.
set -u
helper="$1"
fail=0
expect_stop() {
  local out err rc
  errfile=$(mktemp)
  out=$("$helper" "$@" 2>"$errfile"); rc=$?
  err=$(cat "$errfile"); rm -f "$errfile"
  if [ "$rc" -ne 4 ] || [ -n "$out" ] || [[ "$err" != '{"error":{"code":"osstatus",'*"'stop' (1937010544)"*'"osstatus":1937010544}}' ]]; then
    echo "FAIL: $* -> rc=$rc out=[$out] err=[$err]"; fail=1
  fi
}
expect_stop list-devices
expect_stop list-processes
expect_stop status
expect_stop start-system
expect_stop watch --seconds 0.1
"$helper" help | grep -q '^usage: tavrin-audio-helper' || { echo "FAIL: help"; fail=1; }
if [ "$fail" -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit "$fail"
