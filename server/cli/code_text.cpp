/*
 * Turns typed text into 32-bit values, packing characters big-endian and reading a status as a
 * decimal number first, as a packed code only if that fails.
 */
#include "server/cli/code_text.h"

#include <charconv>

namespace audio_server::cli {

std::optional<std::uint32_t> selectorFromText(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto c = i < text.size() ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(' ');
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    // Earlier characters end up in higher bytes: "dIn" becomes 0x64496E20, the last byte being the
    // padding blank.
    code = (code << 8) | c;
  }
  return code;
}

std::optional<std::int32_t> statusFromText(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size()) {
    if (value < INT32_MIN || value > UINT32_MAX) return std::nullopt;
    // Unsigned spellings wrap: 4294967295 becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  const auto code = selectorFromText(text);
  if (!code) return std::nullopt;
  return static_cast<std::int32_t>(*code);
}

}  // namespace audio_server::cli
