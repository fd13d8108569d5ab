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

// What locating reads from the environment: TAVRIN_AUDIO_SIM_SOCKET and XDG_RUNTIME_DIR.
struct SimEnvironment {
  std::optional<std::string> socketVariable;
  std::optional<std::string> runtimeDirectory;

  static SimEnvironment current();
};

// The default directory is created 0700 when missing and must be a real
// directory owned by us; nullopt with *error when it is not.
std::optional<SimLocation> locateSim(const std::optional<std::string>& explicitPath, std::string* error);
std::optional<SimLocation> locateSim(const std::optional<std::string>& explicitPath,
                                     const SimEnvironment& environment, std::string* error);

// The per-user default socket path, its directory made and checked as above.
std::optional<std::string> defaultSimSocket(std::string* error);
std::optional<std::string> defaultSimSocket(const SimEnvironment& environment, std::string* error);

}  // namespace sim::wire
