/*
 * Turns a JSON object or array into one compact line, or gives back the fallback line when it
 * cannot be written. jsonLine checks the outermost type, then writeValue walks the tree and
 * appends to a single string. A false from some depth passes straight up and the partial text is
 * dropped. Keys and string values share writeString, so bad UTF-8 in either rejects the whole
 * value.
 */
#include "jsonl/json_line.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "jsonl/utf8.h"

namespace jsonl {

namespace {

using Json = nlohmann::json;

// The short forms JSON has; other control characters take \u00XX.
std::string_view shortEscape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      // An empty view tells writeString that there is no short form.
      return {};
  }
}

bool writeString(std::string_view text, std::string& out) {
  // Checked before the opening quote is added, so a refused string leaves the output as it was.
  if (!isValidUtf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // The quote and backslash are caught here, and the next test handles the remaining control
    // characters. Its unsigned cast keeps UTF-8 bytes from 0x80 up from looking negative and being
    // escaped.
    if (const std::string_view escape = shortEscape(c); !escape.empty()) {
      out += escape;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\u00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return true;
}

template <typename Integer>
void writeInteger(Integer number, std::string& out) {
  // The longest 64-bit values take 20 characters, sign included, and to_chars adds no terminator.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

// Expects a finite number, which writeValue ensures. An integral double loses its point, so 2.0 is
// written as 2.
void writeDouble(double number, std::string& out) {
  // Without a precision to_chars gives the shortest digits that read back to
  // the same value; left to choose, it writes 100000 as 1e+05, so an integral
  // value is held to the fixed form (the largest double takes 309 digits).
  char buffer[330];
  const auto result = std::trunc(number) == number
                          ? std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed)
                          : std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

// On false the output may already hold part of the value, so the caller must discard it.
bool writeValue(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      writeInteger(value.get<std::int64_t>(), out);
      return true;
    // Kept apart from the signed case because values above the int64_t maximum would not survive
    // that conversion.
    case Json::value_t::number_unsigned:
      writeInteger(value.get<std::uint64_t>(), out);
      return true;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(number)) return false;
      writeDouble(number, out);
      return true;
    }
    case Json::value_t::string:
      return writeString(value.get_ref<const Json::string_t&>(), out);
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!writeValue(element, out)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      // The object is a std::map: its keys are already in bytewise order.
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!writeString(key, out)) return false;
        out += ':';
        if (!writeValue(element, out)) return false;
      }
      out += '}';
      return true;
    }
    // Neither kind has a JSON text form.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

std::string jsonLine(const Json& value) {
  // A bare string, number, boolean or null is refused at the top level, though each may appear
  // inside.
  if (!value.is_object() && !value.is_array()) return std::string(kFallbackLine);
  std::string out;
  if (!writeValue(value, out)) return std::string(kFallbackLine);
  return out;
}

}  // namespace jsonl
