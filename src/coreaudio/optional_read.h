#pragma once
// Reads whose failure only means "leave it out": no value instead of a throw.

#include <cstdint>
#include <optional>
#include <string>

#include "app/vocabulary.h"
#include "platform/audio_system.h"

namespace tavrin {

// sizeof(T) bytes over value, for a caller that reports the status itself;
// value keeps what it held where the call delivered nothing.
template <class T>
OSStatus readScalarInto(AudioObjectID object, const AudioObjectPropertyAddress& address, T& value) {
  auto size = static_cast<std::uint32_t>(sizeof(T));
  return platform::getPropertyData(object, address, 0, nullptr, &size, &value);
}

// sizeof(T) bytes over a copy of initial; no value on a non-zero status.
template <class T>
std::optional<T> readScalar(AudioObjectID object, const AudioObjectPropertyAddress& address, T initial) {
  T result = initial;
  if (readScalarInto(object, address, result) != 0) return std::nullopt;
  return result;
}

// At (selector, 'glob', 0); no value on failure or when no string came back.
std::optional<std::string> readString(AudioObjectID object, std::uint32_t selector);

}  // namespace tavrin
