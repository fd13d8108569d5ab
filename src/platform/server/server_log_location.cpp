#include "platform/server/server_log_location.h"

#include <cstdlib>

namespace platform {

namespace {

std::optional<std::string> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

}  // namespace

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
