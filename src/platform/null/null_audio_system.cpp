// The null backend: an audio system that is never running.
//
// This is where a new backend starts. A backend MUST:
//   - implement every function of platform/audio_system.h and
//     AudioEngine::create of platform/audio_engine.h;
//   - answer kAudioHardwareNotRunningError ('stop') when no audio system can
//     be reached, and never block a call without bound;
//   - deliver property-listener blocks on the main queue (main_queue.h), in
//     the order the changes happened, never on a thread of its own;
//   - report a string or tap description that is absent as status 0 with an
//     empty optional, distinct from a failing status;
//   - leave *ioDataSize at the bytes delivered, never more than the room.
// It may keep one connection or handle for the process; commands are stateless.
#include "hal/audio_codes.h"
#include "platform/audio_system.h"

namespace platform {

namespace {
constexpr hal::OSStatus kNotRunning = hal::kAudioHardwareNotRunningError;
}  // namespace

hal::OSStatus getPropertyData(hal::AudioObjectID /*object*/,
                              const hal::AudioObjectPropertyAddress& /*address*/,
                              std::uint32_t /*qualifierSize*/, const void* /*qualifier*/,
                              std::uint32_t* ioDataSize, void* /*outData*/) {
  if (ioDataSize != nullptr) *ioDataSize = 0;
  return kNotRunning;
}

hal::OSStatus getPropertyDataSize(hal::AudioObjectID /*object*/,
                                  const hal::AudioObjectPropertyAddress& /*address*/,
                                  std::uint32_t* /*outDataSize*/) {
  return kNotRunning;
}

hal::OSStatus setPropertyData(hal::AudioObjectID /*object*/,
                              const hal::AudioObjectPropertyAddress& /*address*/, std::uint32_t /*dataSize*/,
                              const void* /*data*/) {
  return kNotRunning;
}

bool hasProperty(hal::AudioObjectID /*object*/, const hal::AudioObjectPropertyAddress& /*address*/) {
  return false;
}

hal::OSStatus isPropertySettable(hal::AudioObjectID /*object*/,
                                 const hal::AudioObjectPropertyAddress& /*address*/, bool* /*outSettable*/) {
  return kNotRunning;
}

hal::OSStatus getStringProperty(hal::AudioObjectID /*object*/,
                                const hal::AudioObjectPropertyAddress& /*address*/,
                                std::optional<std::string>* out) {
  if (out != nullptr) out->reset();
  return kNotRunning;
}

hal::OSStatus getTapDescription(hal::AudioObjectID /*tap*/, std::optional<hal::TapDescription>* out) {
  if (out != nullptr) out->reset();
  return kNotRunning;
}

hal::OSStatus setTapDescription(hal::AudioObjectID /*tap*/, const hal::TapDescription& /*description*/) {
  return kNotRunning;
}

hal::OSStatus createProcessTap(const hal::TapDescription& /*description*/, hal::AudioObjectID* outTap) {
  if (outTap != nullptr) *outTap = 0;
  return kNotRunning;
}

hal::OSStatus destroyProcessTap(hal::AudioObjectID /*tap*/) { return kNotRunning; }

hal::OSStatus createAggregateDevice(const nlohmann::json& /*description*/, hal::AudioObjectID* outDevice) {
  if (outDevice != nullptr) *outDevice = 0;
  return kNotRunning;
}

hal::OSStatus destroyAggregateDevice(hal::AudioObjectID /*device*/) { return kNotRunning; }

hal::OSStatus addPropertyListener(hal::AudioObjectID /*object*/,
                                  const hal::AudioObjectPropertyAddress& /*address*/,
                                  PropertyListenerBlock /*block*/) {
  return kNotRunning;
}

}  // namespace platform
