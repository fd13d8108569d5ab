#include "app/json_line.h"

#include <unistd.h>

#include <cerrno>

#include "app/event_line_writer.h"

namespace tavrin {

namespace {

void writeLine(int fd, const Json& value) {
  std::string line = jsonLine(value);
  line += '\n';
  writeAll(fd, line);
}

// Never destroyed: lines may still come from other threads while the process exits.
EventLineWriter& eventLines() {
  static auto* const writer = new EventLineWriter(STDOUT_FILENO);
  return *writer;
}

}  // namespace

void emit(const Json& value) { writeLine(STDOUT_FILENO, value); }

void emitErr(const Json& value) { writeLine(STDERR_FILENO, value); }

void guardEmit(const Json& value) {
  std::string line = jsonLine(value);
  line += '\n';
  eventLines().write(line);
}

void flushEventLines(int timeoutMs) { eventLines().flush(timeoutMs); }

void exitAfterLastLine(const Json& value) {
  constexpr int kLastLineFlushMs = 100;
  guardEmit(value);
  flushEventLines(kLastLineFlushMs);
  std::exit(0);
}

void writeAll(int fd, std::string_view bytes) {
  // A short count (a signal, a full non-blocking pipe) would cut the line.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace tavrin
