#pragma once
// Reads whose failure only means "leave it out": no value instead of a throw.

#include <cstdint>
#include <optional>
#include <string>

#include "app/vocabulary.h"
#include "platform/audio_system.h"

namespace tavrin {

// sizeof(T) bytes over a copy of initial; no value on a non-zero status.
template <class T>
std::optional<T> readScalar(AudioObjectID object, const AudioObjectPropertyAddress& address, T initial) {
  T result = initial;
  auto size = static_cast<std::uint32_t>(sizeof(T));
  if (platform::getPropertyData(object, address, 0, nullptr, &size, &result) != 0) return std::nullopt;
  return result;
}

// At (selector, 'glob', 0); no value on failure or when no string came back.
std::optional<std::string> readString(AudioObjectID object, std::uint32_t selector);

}  // namespace tavrin
