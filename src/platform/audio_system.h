#pragma once
// The audio system: properties of audio objects, process taps and aggregate
// devices, and property listeners. Every call answers with a 32-bit status;
// 0 is success.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "hal/audio_codes.h"
#include "hal/audio_types.h"
#include "hal/tap_description.h"

namespace platform {

// Reads a property into outData. *ioDataSize is the room on entry and the
// number of bytes delivered on return (never more than the room).
hal::OSStatus getPropertyData(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                              std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                              void* outData);

hal::OSStatus getPropertyDataSize(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                  std::uint32_t* outDataSize);

hal::OSStatus setPropertyData(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                              std::uint32_t dataSize, const void* data);

bool hasProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address);

hal::OSStatus isPropertySettable(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                 bool* outSettable);

// String properties ('uid ', 'lnam', 'tuid', 'pbid'). Status 0 with no
// string is a distinct answer: *out is then empty.
hal::OSStatus getStringProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                std::optional<std::string>* out);

// A tap's description ('tdsc'). Status 0 with no description leaves *out empty.
hal::OSStatus getTapDescription(hal::AudioObjectID tap, std::optional<hal::TapDescription>* out);
hal::OSStatus setTapDescription(hal::AudioObjectID tap, const hal::TapDescription& description);

hal::OSStatus createProcessTap(const hal::TapDescription& description, hal::AudioObjectID* outTap);
hal::OSStatus destroyProcessTap(hal::AudioObjectID tap);

// description: the aggregate dictionary ("name", "uid", "private", "taps", ...).
hal::OSStatus createAggregateDevice(const nlohmann::json& description, hal::AudioObjectID* outDevice);
hal::OSStatus destroyAggregateDevice(hal::AudioObjectID device);

// The block runs on the main queue (main_queue.h) after every change of the
// property, and for notifications the audio system sends without a change.
using PropertyListenerBlock = std::function<void()>;
hal::OSStatus addPropertyListener(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                  PropertyListenerBlock block);

}  // namespace platform
