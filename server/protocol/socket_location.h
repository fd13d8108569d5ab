#pragma once
// Where the simulated audio system listens: an explicit path (the sim's own
// --socket), else TAVRIN_AUDIO_SERVER_SOCKET, else a per-user default in
// $XDG_RUNTIME_DIR/tavrin-audio-server/ or ${TMPDIR:-/tmp}/tavrin-audio-server-<uid>/.

#include <optional>
#include <string>

namespace audio_server::wire {

inline constexpr const char* kServerSocketVariable = "TAVRIN_AUDIO_SERVER_SOCKET";

struct ServerLocation {
  std::string socketPath;
  bool isDefault = false;  // only here may a client start a server itself
};

// What locating reads from the environment: TAVRIN_AUDIO_SERVER_SOCKET, XDG_RUNTIME_DIR and TMPDIR.
struct ServerEnvironment {
  std::optional<std::string> socketVariable;
  std::optional<std::string> runtimeDirectory;
  std::optional<std::string> tmpDirectory;

  static ServerEnvironment current();
};

// The default directory is created 0700 when missing and must be a real
// directory owned by us; nullopt with *error when it is not.
std::optional<ServerLocation> locateSim(const std::optional<std::string>& explicitPath, std::string* error);
std::optional<ServerLocation> locateSim(const std::optional<std::string>& explicitPath,
                                     const ServerEnvironment& environment, std::string* error);

// The per-user default socket path, its directory made and checked as above.
std::optional<std::string> defaultServerSocket(std::string* error);
std::optional<std::string> defaultServerSocket(const ServerEnvironment& environment, std::string* error);

}  // namespace audio_server::wire
