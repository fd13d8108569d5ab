#pragma once
// The helper's line writers. The text of a line is the shared writer's
// (jsonl::jsonLine): compact, keys sorted at every level, "/" unescaped,
// integral numbers as plain integers, fractions in the shortest exact form.

#include <string>
#include <string_view>

#include "app/json.h"
#include "jsonl/json_line.h"

namespace tavrin {

using jsonl::jsonLine;
using jsonl::kFallbackLine;

// The line plus a line feed, in one unbuffered write to standard output / error.
void emit(const Json& value);
void emitErr(const Json& value);

// An event line of the long-running commands on descriptor 1. It never waits
// for the reader: a line the pipe cannot take at once is dropped, so a host
// that stops reading cannot hold back signals or clean-up.
void guardEmit(const Json& value);

// Gives a cut-short event line up to timeoutMs to go out; for just before exit.
void flushEventLines(int timeoutMs);

// The last event line of a long-running command: written as guardEmit
// writes, given 100 ms to go out if cut short, then exit status 0.
[[noreturn]] void exitAfterLastLine(const Json& value);

// Writes every byte, following short writes and EINTR; any other failure
// drops the rest, unreported.
void writeAll(int fd, std::string_view bytes);

}  // namespace tavrin
