# Sourced by the PipeWire benchmarks: a headless PipeWire + WirePlumber in
# fresh private directories (the tests' config: sinks "speakers" and
# "headphones", the 440 Hz source "microphone"), stopped on exit. Sets pwroot
# and exports the environment that leads PipeWire's clients to it.

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pwroot="$(mktemp -d)"
chmod 700 "$pwroot"
mkdir -m 700 "$pwroot/run" "$pwroot/config" "$pwroot/state"
cp -r "$source_dir/tests/pipewire/config/wireplumber" "$pwroot/config/"
export XDG_RUNTIME_DIR="$pwroot/run" XDG_CONFIG_HOME="$pwroot/config" XDG_STATE_HOME="$pwroot/state"
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
pipewire -c "$source_dir/tests/pipewire/config/pipewire.conf" >/dev/null 2>&1 &
pw_daemon=$!
for _ in $(seq 100); do [[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]] && break; sleep 0.02; done
wireplumber >/dev/null 2>&1 &
wp_daemon=$!
stop_private_pipewire() {
  kill "$wp_daemon" 2>/dev/null || true; wait "$wp_daemon" 2>/dev/null || true
  kill "$pw_daemon" 2>/dev/null || true; wait "$pw_daemon" 2>/dev/null || true
  rm -rf "$pwroot"
}
for _ in $(seq 250); do
  pw-metadata -n default 0 default.audio.sink 2>/dev/null | grep -q value && break
  sleep 0.02
done
