#pragma once
// What a stream is called and the format it is granted, on either engine.

#include <cstdint>

#include "server/model/audio_object.h"
#include "server/stream_kind.h"

namespace audio_server {

using StreamID = std::uint32_t;

struct StreamFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t periodFrames = 0;
};

// The channels of a stream on the device: a player's are the device's
// output channels; a recorder's the aggregate's input, or what a physical
// device plays (else its input).
std::uint32_t streamChannels(StreamKind kind, const AudioObject& device);

}  // namespace audio_server
