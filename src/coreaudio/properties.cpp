/*
 * Implements the property reads in two manners: getString and getObjectList raise a HelperError on
 * failure, while readString and the queries answer with an empty value, false or 0. Lists are read
 * in two calls, first the size and then the data.
 */
#include "coreaudio/properties.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>

#include "app/constants.h"
#include "coreaudio/optional_read.h"
#include "platform/stream_configuration.h"

namespace tavrin {

std::optional<std::string> readString(AudioObjectID object, std::uint32_t selector) {
  std::optional<std::string> text;
  if (platform::getStringProperty(object, addr(selector), &text) != 0) return std::nullopt;
  return text;
}

std::string getString(AudioObjectID object, std::uint32_t selector, std::string_view op) {
  std::optional<std::string> text;
  const OSStatus status = platform::getStringProperty(object, addr(selector), &text);
  // A zero status without a string is a failure too, and then the error carries status 0.
  if (status != 0 || !text) throw HelperError::osStatus(std::string(op), status);
  return std::move(*text);
}

std::vector<AudioObjectID> getObjectList(AudioObjectID object, std::uint32_t selector) {
  const auto address = addr(selector);
  std::uint32_t size = 0;
  OSStatus status = platform::getPropertyDataSize(object, address, &size);
  if (status != 0) throw HelperError::osStatus(std::string(kGetProperty), status);
  // Less than one whole id means an empty list, and the second call is not made.
  if (size < sizeof(AudioObjectID)) return {};

  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), kAudioObjectUnknown);
  // The room offered is what was allocated: a size that is no multiple of 4
  // must not let the read run past the last entry.
  auto delivered = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
  status = platform::getPropertyData(object, address, 0, nullptr, &delivered, ids.data());
  if (status != 0) throw HelperError::osStatus(std::string(kGetProperty), status);
  // The list can change between the two calls. With room for 3 ids and 8 bytes delivered, 2
  // remain; min keeps a larger reported size from growing the list with ids that were never read.
  ids.resize(std::min<std::size_t>(ids.size(), delivered / sizeof(AudioObjectID)));
  return ids;
}

bool hasOutputProperty(AudioObjectID object, std::uint32_t selector, std::uint32_t element) {
  return platform::hasProperty(object, addr(selector, outScope, element));
}

bool outputSettable(AudioObjectID object, std::uint32_t selector, std::uint32_t element) {
  const auto address = addr(selector, outScope, element);
  if (!platform::hasProperty(object, address)) return false;
  bool canSet = false;
  // A failed query counts as not settable, whatever it left in canSet.
  if (platform::isPropertySettable(object, address, &canSet) != 0) return false;
  return canSet;
}

std::vector<std::uint32_t> outputElements(AudioObjectID object, std::uint32_t selector) {
  // The main element takes precedence: when it has the property, the channels are not looked at.
  if (hasOutputProperty(object, selector, kAudioObjectPropertyElementMain))
    return {kAudioObjectPropertyElementMain};
  const std::int64_t channels = channelCount(object, outScope);
  std::vector<std::uint32_t> found;
  // Channel elements count from 1. If only the second of two channels has the property, the result
  // is {2}; a channel count of 0 gives an empty list.
  for (std::int64_t c = 1; c <= channels; ++c) {
    const auto element = static_cast<std::uint32_t>(c);
    if (hasOutputProperty(object, selector, element)) found.push_back(element);
  }
  return found;
}

std::int64_t channelCount(AudioObjectID object, std::uint32_t scope) {
  return platform::streamChannelCount(object, scope);
}

AudioObjectID defaultDevice(std::uint32_t selector) {
  // A failed read and a system without a default both end as kAudioObjectUnknown, so callers have
  // one value to test.
  return readScalar<AudioObjectID>(systemObject, addr(selector), kAudioObjectUnknown)
      .value_or(kAudioObjectUnknown);
}

}  // namespace tavrin
