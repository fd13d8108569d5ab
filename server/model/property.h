#pragma once
// One property value of an audio object: typed bytes at a (selector, scope,
// element) address. Values stored in the global scope answer every scope.

#include <compare>
#include <cstdint>
#include <cstring>
#include <string>

namespace audio_server {

struct PropertyKey {
  std::uint32_t selector = 0;
  std::uint32_t scope = 0;
  std::uint32_t element = 0;
  auto operator<=>(const PropertyKey&) const = default;
};

enum class ValueType : std::uint8_t {
  u32,
  i32,
  f32,
  f64,
  string,          // text, read with get_string
  objectList,      // u32 IDs
  bytes,           // a record such as a stream format or buffer list
  tapDescription,  // lives on the tap; read and written with its own calls
};

struct Property {
  ValueType type = ValueType::u32;
  std::string bytes;  // the value; the text for strings
  bool settable = false;

  // Size a caller must pass to set it; 0 when any size goes.
  std::uint32_t fixedSize() const {
    switch (type) {
      case ValueType::u32:
      case ValueType::i32:
      case ValueType::f32:
        return 4;
      case ValueType::f64:
      case ValueType::string:
      case ValueType::tapDescription:
        return 8;  // a value or an object reference on the original platform
      default:
        return 0;
    }
  }
};

template <class T>
std::string bytesOf(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

template <class T>
T valueOf(const std::string& bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), bytes.size() < sizeof value ? bytes.size() : sizeof value);
  return value;
}

}  // namespace audio_server
