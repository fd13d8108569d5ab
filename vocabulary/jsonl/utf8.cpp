/*
 * Splits bytes into units, each a well-formed character or an ill-formed stretch, and builds both
 * validation and lossy decoding on that step. The two loops start at 0 and advance by the unit's
 * length, which is at least 1, so they end. Validation stops at the first bad unit, while decoding
 * replaces it and goes on.
 */
#include "jsonl/utf8.h"

namespace jsonl {

Utf8Unit nextUtf8Unit(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {1, true};

  // The well-formed sequences: the second byte's range depends on the lead
  // (no overlong forms, no surrogates, nothing above U+10FFFF).
  std::size_t trailing = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead == 0xE0) {
    trailing = 2;
    low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    trailing = 2;
  } else if (lead == 0xED) {
    trailing = 2;
    high = 0x9F;
  } else if (lead == 0xF0) {
    trailing = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trailing = 3;
  } else if (lead == 0xF4) {
    trailing = 3;
    high = 0x8F;
  } else {
    return {1, false};
  }

  std::size_t length = 1;
  for (std::size_t k = 0; k < trailing; ++k) {
    if (pos + length >= text.size()) return {length, false};
    const auto byte = static_cast<unsigned char>(text[pos + length]);
    // The offending byte is not counted, so it starts the next unit: E2 82 41 gives an invalid
    // unit of length 2, then a valid "A".
    if (byte < low || byte > high) return {length, false};
    // Only the second byte has a range that depends on the lead.
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return {length, true};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = nextUtf8Unit(text, pos);
    if (!unit.valid) return false;
    pos += unit.length;
  }
  return true;
}

std::string decodeUtf8Lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = nextUtf8Unit(text, pos);
    if (unit.valid) {
      out.append(text, pos, unit.length);
    } else {
      out += kReplacement;
    }
    pos += unit.length;
  }
  return out;
}

}  // namespace jsonl
