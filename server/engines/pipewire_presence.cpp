/*
 * Derives the daemon's socket path from the environment, then probes it in two separate steps, one
 * for the file and one for a listener. Neither probe keeps state, so an answer holds only for that
 * moment.
 */
#include "server/engines/pipewire_presence.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace audio_server {

namespace {

// An empty variable counts as unset, so the caller's fallback applies.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<PipeWireSocket> PipeWireSocket::current() {
  const std::string name = variable("PIPEWIRE_REMOTE").value_or("pipewire-0");
  if (name[0] == '/') {
    // Takes what precedes the last slash; for "/pw" that is empty, so the minimum of 1 keeps "/"
    // as the directory.
    return PipeWireSocket{name.substr(0, std::max<std::size_t>(name.rfind('/'), 1)), name};
  }
  auto directory = variable("PIPEWIRE_RUNTIME_DIR");
  if (!directory) directory = variable("XDG_RUNTIME_DIR");
  if (!directory) return std::nullopt;
  return PipeWireSocket{*directory, *directory + "/" + name};
}

bool PipeWireSocket::exists() const {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool PipeWireSocket::listens() const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating null, so a path that exactly fills sun_path does not
  // fit.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a daemon that listens but stopped accepting fails with EAGAIN, not a wait.
  posix::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace audio_server
