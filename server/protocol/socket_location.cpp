#include "server/protocol/socket_location.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace audio_server::wire {

namespace {

bool usableDirectory(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    *error = path + " is not a directory of this user";
    return false;
  }
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    *error = path + " is open to other users";
    return false;
  }
  return true;
}

}  // namespace

ServerEnvironment ServerEnvironment::current() {
  ServerEnvironment environment;
  if (const char* variable = std::getenv(kServerSocketVariable)) environment.socketVariable = variable;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) environment.runtimeDirectory = runtime;
  return environment;
}

std::optional<std::string> defaultServerSocket(std::string* error) {
  return defaultServerSocket(ServerEnvironment::current(), error);
}

std::optional<std::string> defaultServerSocket(const ServerEnvironment& environment, std::string* error) {
  std::string directory;
  const std::string runtime = environment.runtimeDirectory.value_or("");
  if (!runtime.empty() && runtime[0] == '/') {
    directory = runtime + "/tavrin-audio-server";
  } else {
    directory = "/tmp/tavrin-audio-server-" + std::to_string(::geteuid());
  }
  if (!usableDirectory(directory, error)) return std::nullopt;
  std::string socket = directory + "/socket";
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
  if (explicitPath && !explicitPath->empty()) return ServerLocation{*explicitPath, false};
  if (environment.socketVariable && !environment.socketVariable->empty()) {
    return ServerLocation{*environment.socketVariable, false};
  }
  auto socket = defaultServerSocket(environment, error);
  if (!socket) return std::nullopt;
  return ServerLocation{*socket, true};
}

}  // namespace audio_server::wire
