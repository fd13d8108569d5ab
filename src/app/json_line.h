#pragma once
// JSON line writers: compact, keys sorted at every level, "/" unescaped,
// floating-point numbers in the shortest form that reads back exactly.

#include <string>
#include <string_view>

#include "app/json.h"

namespace tavrin {

inline constexpr std::string_view kFallbackLine =
    R"({"error":{"code":"internal","op":"json","osstatus":0,"message":"unserialisable"}})";

// Never fails: a value that cannot be written (NaN, infinity, invalid UTF-8,
// a top level that is no object or array) gives kFallbackLine.
std::string jsonLine(const Json& value);

// The line plus a line feed, in one unbuffered write to standard output / error.
void emit(const Json& value);
void emitErr(const Json& value);

// The same line written with one write(2) on descriptor 1; the event form of
// the long-running commands.
void guardEmit(const Json& value);

// One write of raw bytes to a descriptor; the result is ignored.
void writeOnce(int fd, std::string_view bytes);

}  // namespace tavrin
