#pragma once
// Commands that are not built yet fail honestly, as an internal failure.

#include <stdexcept>
#include <string>

namespace tavrin {

[[noreturn]] inline void notAvailableYet(const std::string& command) {
  throw std::runtime_error("command '" + command + "' is not available yet");
}

}  // namespace tavrin
