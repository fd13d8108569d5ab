/*
 * Chooses a socket path by taking the first non-empty choice: explicit path, environment variable,
 * then the per-user default. The environment is gathered into a ServerEnvironment first, so the
 * overloads that take one can be given other values. The private directory is opened only when the
 * default is needed.
 */
#include "server/protocol/socket_location.h"

#include <sys/un.h>

#include <cstdlib>

#include "posix/per_user_directory.h"

namespace audio_server::wire {

ServerEnvironment ServerEnvironment::current() {
  ServerEnvironment environment;
  // getenv returns null for an unset variable, which leaves the optional empty. A variable set to
  // nothing is stored, and locateSim passes over it.
  if (const char* variable = std::getenv(kServerSocketVariable)) environment.socketVariable = variable;
  const auto places = posix::PlaceVariables::current();
  environment.runtimeDirectory = places.runtimeDirectory;
  environment.tmpDirectory = places.tmpDirectory;
  return environment;
}

std::optional<std::string> defaultServerSocket(std::string* error) {
  return defaultServerSocket(ServerEnvironment::current(), error);
}

std::optional<std::string> defaultServerSocket(const ServerEnvironment& environment, std::string* error) {
  const std::string directory = posix::perUserDirectoryPath(
      "tavrin-audio-server", {environment.runtimeDirectory, environment.tmpDirectory});
  if (!posix::openPrivateDirectory(directory, error)) return std::nullopt;
  std::string socket = directory + "/socket";
  // The terminating zero needs a place too, so on Linux, where sun_path has 108 bytes, the longest
  // path that fits has 107.
  if (socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *error = socket + ": path too long for a socket";
    return std::nullopt;
  }
  return socket;
}

std::optional<ServerLocation> locateSim(const std::optional<std::string>& explicitPath, std::string* error) {
  return locateSim(explicitPath, ServerEnvironment::current(), error);
}

std::optional<ServerLocation> locateSim(const std::optional<std::string>& explicitPath,
                                     const ServerEnvironment& environment, std::string* error) {
  // An empty explicit path counts as none given.
  if (explicitPath && !explicitPath->empty()) return ServerLocation{*explicitPath, false};
  if (environment.socketVariable && !environment.socketVariable->empty()) {
    return ServerLocation{*environment.socketVariable, false};
  }
  auto socket = defaultServerSocket(environment, error);
  if (!socket) return std::nullopt;
  return ServerLocation{*socket, true};
}

}  // namespace audio_server::wire
