#include "server/engines/stream_format.h"

namespace audio_server {

std::uint32_t streamChannels(StreamKind kind, const AudioObject& device) {
  constexpr auto kOutput = kAudioObjectPropertyScopeOutput;
  constexpr auto kInput = kAudioObjectPropertyScopeInput;
  if (kind == StreamKind::play) return device.channels(kOutput);
  if (device.isAggregate) return device.channels(kInput);
  // A physical device records what it plays, or its (silent) input.
  return device.channels(kOutput) > 0 ? device.channels(kOutput) : device.channels(kInput);
}

}  // namespace audio_server
