#pragma once
// Four-character codes and statuses as people type them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace audio_server::cli {

// One to four characters, padded with blanks: "dIn" is 'dIn '.
std::optional<std::uint32_t> selectorFromText(std::string_view text);
// A decimal integer, or a code as above ("nope", "!obj", "who?").
std::optional<std::int32_t> statusFromText(std::string_view text);

}  // namespace audio_server::cli
