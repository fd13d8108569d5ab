#pragma once
// A JSON value as one line of text, the form every program of this system
// writes: compact, keys sorted at every level, "/" unescaped, integral numbers
// as plain integers at every size and fractions in the shortest form that
// reads back exactly.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace jsonl {

inline constexpr std::string_view kFallbackLine =
    R"({"error":{"code":"internal","op":"json","osstatus":0,"message":"unserialisable"}})";

// Never fails: a value that cannot be written (NaN, infinity, invalid UTF-8,
// a top level that is no object or array) gives kFallbackLine.
std::string jsonLine(const nlohmann::json& value);

}  // namespace jsonl
