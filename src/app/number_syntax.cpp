#include "app/number_syntax.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <string>

namespace tavrin {

namespace {

// Made on first use: start-up and the help path never pay for it.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

bool startsReadable(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return false;
    default:
      return true;
  }
}

template <typename Number, typename Reader>
std::optional<Number> readWith(std::string_view text, Reader reader) {
  if (!startsReadable(text)) return std::nullopt;
  const locale_t locale = cLocale();
  if (locale == locale_t{}) return std::nullopt;
  // strtod needs a terminated string; an embedded NUL then stops the reading
  // short and the text counts as not consumed.
  const std::string terminated(text);
  char* end = nullptr;
  const Number number = reader(terminated.c_str(), &end, locale);
  if (end != terminated.c_str() + terminated.size()) return std::nullopt;
  return number;
}

}  // namespace

std::optional<double> readDouble(std::string_view text) { return readWith<double>(text, ::strtod_l); }

std::optional<float> readFloat(std::string_view text) { return readWith<float>(text, ::strtof_l); }

std::optional<std::int32_t> readInt32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes "-" but not "+": hand it the digits with a minus only.
  const bool negative = text.front() == '-';
  const std::string_view signedDigits = negative ? text : digits;
  std::int32_t value = 0;
  const auto result = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (result.ec != std::errc{} || result.ptr != signedDigits.data() + signedDigits.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace tavrin
