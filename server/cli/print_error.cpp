/*
 * Writes an error as one JSON line straight to descriptor 2, first replacing invalid UTF-8 that
 * JSON could not carry.
 */
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "jsonl/json_line.h"
#include "jsonl/utf8.h"
#include "server/cli/commands.h"

namespace audio_server::cli {

void printError(const std::string& message) {
  const std::string line = jsonl::jsonLine(nlohmann::json{{"error", jsonl::decodeUtf8Lossy(message)}}) + "\n";
  [[maybe_unused]] const auto written = ::write(2, line.data(), line.size());
}

}  // namespace audio_server::cli
