/*
 * Reports an error as one JSON line, written straight to standard error without stdio buffering.
 */
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sim/cli/commands.h"

namespace sim::cli {

void printError(const std::string& message) {
  const std::string line = nlohmann::json{{"error", message}}.dump() + "\n";
  [[maybe_unused]] const auto written = ::write(2, line.data(), line.size());
}

}  // namespace sim::cli
