#pragma once
// The audio system: properties of audio objects, process taps and aggregate
// devices, and property listeners. Every call answers with a 32-bit status;
// 0 is success.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/audio_codes.h"
#include "platform/audio_types.h"
#include "platform/tap_description.h"

namespace platform {

// Reads a property into outData. *ioDataSize is the room on entry and the
// number of bytes delivered on return (never more than the room).
OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                         void* outData);

OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t* outDataSize);

OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         std::uint32_t dataSize, const void* data);

bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address);

OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            bool* outSettable);

// String properties ('uid ', 'lnam', 'tuid', 'pbid'). Status 0 with no
// string is a distinct answer: *out is then empty.
OSStatus getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::optional<std::string>* out);

// A tap's description ('tdsc'). Status 0 with no description leaves *out empty.
OSStatus getTapDescription(AudioObjectID tap, std::optional<TapDescription>* out);
OSStatus setTapDescription(AudioObjectID tap, const TapDescription& description);

OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap);
OSStatus destroyProcessTap(AudioObjectID tap);

// description: the aggregate dictionary ("name", "uid", "private", "taps", ...).
OSStatus createAggregateDevice(const nlohmann::json& description, AudioObjectID* outDevice);
OSStatus destroyAggregateDevice(AudioObjectID device);

// The block runs on the main queue (main_queue.h) after every change of the
// property, and for notifications the audio system sends without a change.
using PropertyListenerBlock = std::function<void()>;
OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             PropertyListenerBlock block);

}  // namespace platform
