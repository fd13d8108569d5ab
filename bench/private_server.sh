# Sourced by the whole-command benchmarks: checks the two built executables,
# starts a private audio system in a temp directory, points the helper at it
# and stops it on exit. Sets helper, sim, tmp, server; takes the build dir as $1.
# The engine is TAVRIN_BENCH_ENGINE (default sim, never a PipeWire by chance).

build="${1:-build/default}"
helper="$build/tavrin-audio-helper"
sim="$build/tavrin-audio-server"
for exe in "$helper" "$sim"; do
  [[ -x "$exe" ]] || { echo "missing $exe: build it first" >&2; exit 1; }
done

tmp="$(mktemp -d)"
"$sim" serve --socket "$tmp/sock" --engine "${TAVRIN_BENCH_ENGINE:-sim}" &
server=$!
# A private PipeWire sourced before this one goes after the server that uses it.
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$tmp"
      if declare -F stop_private_pipewire >/dev/null; then stop_private_pipewire; fi' EXIT

export TAVRIN_AUDIO_SERVER_SOCKET="$tmp/sock"
for _ in $(seq 200); do
  "$sim" ctl state >/dev/null 2>&1 && break
  sleep 0.05
done
