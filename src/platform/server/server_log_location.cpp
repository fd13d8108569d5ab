/*
 * Builds the log path as text alone from two environment variables, the second consulted only when
 * the first gives nothing usable.
 */
#include "platform/server/server_log_location.h"

#include "posix/per_user_directory.h"

namespace platform {

using posix::absoluteVariable;

std::optional<std::string> serverLogPath() {
  auto state = absoluteVariable("XDG_STATE_HOME");
  if (!state) {
    const auto home = absoluteVariable("HOME");
    if (!home) return std::nullopt;
    state = *home + "/.local/state";
  }
  return *state + "/tavrin-audio-server/server.log";
}

}  // namespace platform
