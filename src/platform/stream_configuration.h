#pragma once
// A device's stream configuration ('slay'): an AudioBufferList with one
// AudioBuffer record per stream, each carrying its channel count.

#include <cstdint>

#include "hal/audio_types.h"
#include "platform/audio_system.h"

namespace platform {

// The channels of every stream of the device in the scope: only the records
// that arrived count, whatever the list's header claims; 0 when the
// configuration cannot be read.
std::int64_t streamChannelCount(hal::AudioObjectID device, std::uint32_t scope);
// The reads streamChannelCount makes, for readAhead.
ExpectedRead streamConfigurationRead(hal::AudioObjectID device, std::uint32_t scope);

}  // namespace platform
