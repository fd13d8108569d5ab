/*
 * Turns JSON objects into single lines of text for a log file, which must be opened first for
 * anything to be kept there. What is said goes to standard error and then takes the same path into
 * the log.
 */
#include "server/server/server_log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>

#include "jsonl/json_line.h"
#include "jsonl/utf8.h"
#include "server/server/log_file.h"

namespace audio_server {

namespace {

// The server's one thread writes it.
std::optional<LogFile>& logFile() {
  static std::optional<LogFile> file;
  return file;
}

// UTC to the millisecond, as "2026-01-31T12:00:00.123Z".
std::string now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  const auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Adding 1000 keeps the leading zeros: 7 ms gives "1007", cut to "007".
  return std::string(text, n) + "." + std::to_string(1000 + ms % 1000).substr(1) + "Z";
}

}  // namespace

bool openServerLog(const std::string& path, std::string* error) {
  // A failed open leaves this empty, and later notes are then dropped silently.
  logFile() = LogFile::open(path, kLogFileBound, error);
  return logFile().has_value();
}

void note(nlohmann::json line) {
  if (!logFile()) return;
  for (auto& [key, value] : line.items()) {
    // Only top-level strings are decoded; nested ones pass unchanged.
    if (value.is_string()) value = jsonl::decodeUtf8Lossy(value.get<std::string>());
  }
  // Replaces a "time" the caller set.
  line["time"] = now();
  line["pid"] = ::getpid();
  logFile()->append(jsonl::jsonLine(line) + "\n");
}

void say(nlohmann::json line) {
  for (auto& [key, value] : line.items()) {
    if (value.is_string()) value = jsonl::decodeUtf8Lossy(value.get<std::string>());
  }
  const std::string text = jsonl::jsonLine(line) + "\n";
  [[maybe_unused]] const auto written = ::write(2, text.data(), text.size());
  // Stamped only here, so standard error shows neither time nor PID.
  note(std::move(line));
}

}  // namespace audio_server
