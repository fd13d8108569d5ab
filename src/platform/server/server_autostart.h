#pragma once
#ifndef TAVRIN_SERVER_BACKEND_INTERNALS
#error "a header of the server backend, private to src/platform/server/ and its tests"
#endif
// Starting the per-user simulated audio system on demand.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "posix/unique_fd.h"

namespace platform {

// A server started on demand that holds nothing (no taps, aggregates, added
// objects, faults or clients) ends after this long: long enough that a host's
// next run finds it, short enough that nobody has to stop it.
inline constexpr std::chrono::seconds kStartedServerIdleExit{300};

// The server this process started, watched through a process handle.
class StartedServer {
 public:
  StartedServer() = default;
  explicit StartedServer(posix::UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}

  static StartedServer exited();

  // Waits up to `wait` for the server to end; true once it has ended (it
  // lost the race to another server, or could not serve the path).
  bool ended(std::chrono::milliseconds wait);

 private:
  posix::UniqueFd pidfd_;
  bool gone_ = false;
};

struct ServerStart {
  std::string program;  // empty: the tavrin-audio-server that sits beside this executable
  std::chrono::seconds idleExit = kStartedServerIdleExit;
};

// Starts the server program as `serve --socket socketPath --idle-exit S [--log FILE]`,
// detached from this process (own session, standard descriptors on
// /dev/null). Does not wait for it to answer. Empty when nothing was started.
std::optional<StartedServer> startTestServer(const std::string& socketPath, const ServerStart& how = {},
                                             const std::optional<std::string>& logPath = std::nullopt);

}  // namespace platform
