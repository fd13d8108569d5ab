#pragma once
// The number syntax of option values, the same under every process locale.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin {

// The C library's reading in the "C" locale (decimal, hexadecimal, inf, nan),
// refusing empty text, leading white space and anything left unread.
std::optional<double> readDouble(std::string_view text);
std::optional<float> readFloat(std::string_view text);

// An optional "+" or "-", then one or more decimal digits, within 32 bits.
std::optional<std::int32_t> readInt32(std::string_view text);

}  // namespace tavrin
