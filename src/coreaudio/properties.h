#pragma once
// Typed property access. The throwing primitives turn a non-zero status into
// HelperError::osStatus(op, status); the queries never fail and answer false,
// empty or 0 instead.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/helper_error.h"
#include "app/vocabulary.h"
#include "platform/audio_system.h"

namespace tavrin {

inline constexpr std::string_view kGetProperty = "get_property";

constexpr AudioObjectPropertyAddress addr(std::uint32_t selector,
                                          std::uint32_t scope = kAudioObjectPropertyScopeGlobal,
                                          std::uint32_t element = kAudioObjectPropertyElementMain) {
  return AudioObjectPropertyAddress{selector, scope, element};
}

// Reads sizeof(T) bytes over a copy of initial; bytes the property does not
// deliver keep the initial value's bytes.
template <class T>
T getScalar(AudioObjectID object, std::uint32_t selector, T initial,
            std::uint32_t scope = kAudioObjectPropertyScopeGlobal,
            std::uint32_t element = kAudioObjectPropertyElementMain, std::string_view op = kGetProperty) {
  T result = initial;
  auto size = static_cast<std::uint32_t>(sizeof(T));
  const auto address = addr(selector, scope, element);
  const OSStatus status = platform::getPropertyData(object, address, 0, nullptr, &size, &result);
  if (status != 0) throw HelperError::osStatus(std::string(op), status);
  return result;
}

template <class T>
void setScalar(AudioObjectID object, std::uint32_t selector, T value, std::string_view op,
               std::uint32_t scope = kAudioObjectPropertyScopeGlobal,
               std::uint32_t element = kAudioObjectPropertyElementMain) {
  const auto address = addr(selector, scope, element);
  const OSStatus status =
      platform::setPropertyData(object, address, static_cast<std::uint32_t>(sizeof(T)), &value);
  if (status != 0) throw HelperError::osStatus(std::string(op), status);
}

// At (selector, 'glob', 0). Status 0 without a string raises osStatus(op, 0).
std::string getString(AudioObjectID object, std::uint32_t selector, std::string_view op = kGetProperty);

// At (selector, 'glob', 0); failures raise osStatus("get_property", status).
std::vector<AudioObjectID> getObjectList(AudioObjectID object, std::uint32_t selector);

// Output-scope queries.
bool hasOutputProperty(AudioObjectID object, std::uint32_t selector, std::uint32_t element);
bool outputSettable(AudioObjectID object, std::uint32_t selector, std::uint32_t element);
// [0] when the main element has the property, else the channels 1..n that have it.
std::vector<std::uint32_t> outputElements(AudioObjectID object, std::uint32_t selector);

// Sum of channels over the stream configuration in scope; 0 on any failure.
std::int64_t channelCount(AudioObjectID object, std::uint32_t scope);

// The system's default device for 'dOut' or 'dIn '; 0 on failure.
AudioObjectID defaultDevice(std::uint32_t selector);

}  // namespace tavrin
