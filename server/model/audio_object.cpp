/*
 * Looks up and stores an object's properties as raw bytes in a map keyed by selector, scope and
 * element. The typed readers go through find and turn an absent property into zero or empty text.
 * Channel totals come from the stream lists, not from the table.
 */
#include "server/model/audio_object.h"

#include <numeric>

namespace audio_server {

// Reuses the const lookup so that the scope rule exists once; the cast is sound because the object
// itself is not const here.
Property* AudioObject::find(const AudioObjectPropertyAddress& address) {
  return const_cast<Property*>(std::as_const(*this).find(address));
}

const Property* AudioObject::find(const AudioObjectPropertyAddress& address) const {
  auto found = properties.find({address.mSelector, address.mScope, address.mElement});
  if (found != properties.end()) return &found->second;
  // A property stored globally also answers for the input or output scope, but the element must
  // match exactly.
  if (address.mScope != kAudioObjectPropertyScopeGlobal) {
    found = properties.find({address.mSelector, kAudioObjectPropertyScopeGlobal, address.mElement});
    if (found != properties.end()) return &found->second;
  }
  return nullptr;
}

void AudioObject::put(std::uint32_t selector, ValueType type, std::string bytes, bool settable,
                      std::uint32_t scope, std::uint32_t element) {
  properties[{selector, scope, element}] = Property{type, std::move(bytes), settable};
}

std::uint32_t AudioObject::u32(std::uint32_t selector) const {
  const Property* p = find({selector, kAudioObjectPropertyScopeGlobal, 0});
  return p != nullptr ? valueOf<std::uint32_t>(p->bytes) : 0;
}

double AudioObject::f64(std::uint32_t selector) const {
  const Property* p = find({selector, kAudioObjectPropertyScopeGlobal, 0});
  return p != nullptr ? valueOf<double>(p->bytes) : 0.0;
}

std::string AudioObject::text(std::uint32_t selector) const {
  const Property* p = find({selector, kAudioObjectPropertyScopeGlobal, 0});
  return p != nullptr ? p->bytes : std::string();
}

std::uint32_t AudioObject::channels(std::uint32_t scope) const {
  // Scopes other than input count as output; streams {2, 6} give 8 channels, no streams give 0.
  const auto& streams = scope == kAudioObjectPropertyScopeInput ? inputStreams : outputStreams;
  return std::accumulate(streams.begin(), streams.end(), 0U);
}

}  // namespace audio_server
