#pragma once
// Where the simulated audio system listens: an explicit path (the sim's own
// --socket), else TAVRIN_AUDIO_SIM_SOCKET, else a per-user default in
// $XDG_RUNTIME_DIR/tavrin-audio-sim/ or /tmp/tavrin-audio-sim-<uid>/.

#include <optional>
#include <string>

namespace sim::wire {

inline constexpr const char* kSimSocketVariable = "TAVRIN_AUDIO_SIM_SOCKET";

struct SimLocation {
  std::string socketPath;
  bool isDefault = false;  // only here may a client start a server itself
};

// The default directory is created 0700 when missing and must be a real
// directory owned by us; nullopt with *error when it is not.
std::optional<SimLocation> locateSim(const std::optional<std::string>& explicitPath, std::string* error);

// The per-user default socket path, its directory made and checked as above.
std::optional<std::string> defaultSimSocket(std::string* error);

}  // namespace sim::wire
