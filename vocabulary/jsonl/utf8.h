#pragma once
// UTF-8 well-formedness, and the lossy decoding that makes any byte string
// safe to put into a JSON line.

#include <cstddef>
#include <string>
#include <string_view>

namespace jsonl {

struct Utf8Unit {
  std::size_t length;  // bytes of the character, or of the maximal ill-formed subpart
  bool valid;
};

// The unit starting at text[pos] (pos < text.size()).
Utf8Unit nextUtf8Unit(std::string_view text, std::size_t pos);

bool isValidUtf8(std::string_view text);

// Each maximal ill-formed subpart becomes one U+FFFD; valid text is unchanged.
std::string decodeUtf8Lossy(std::string_view text);

}  // namespace jsonl
