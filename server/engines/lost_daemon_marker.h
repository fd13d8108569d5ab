#pragma once
// A server whose PipeWire daemon went away leaves "pipewire-lost" (the time
// of the loss) beside its socket before it ends. The server started next in
// its place reads it as "the user runs PipeWire": it waits for the daemon
// instead of serving the simulated machine at once.

#include <chrono>
#include <string>

namespace audio_server {

inline constexpr const char* kLostMarkerName = "pipewire-lost";
// A loss older than this says nothing about the daemon now.
inline constexpr std::chrono::seconds kLostMarkerLife{60};

// `directory` is the server's own private one; no link is followed.
void markDaemonLost(const std::string& directory);
bool daemonLostRecently(const std::string& directory);
void clearDaemonLost(const std::string& directory);

}  // namespace audio_server
