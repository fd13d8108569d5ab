// The free functions of the seam: each forwards to the installed audio system.
#include "platform/audio_system.h"

#include <atomic>
#include <stdexcept>

namespace platform {

namespace {

std::atomic<AudioSystem*> installed{nullptr};

// The first call settles the system: the backend's, unless one was installed.
AudioSystem& current() {
  AudioSystem* system = installed.load(std::memory_order_acquire);
  if (system != nullptr) return *system;
  AudioSystem* expected = nullptr;
  AudioSystem* backend = &backendAudioSystem();
  if (installed.compare_exchange_strong(expected, backend, std::memory_order_acq_rel)) return *backend;
  return *expected;
}

}  // namespace

void installAudioSystem(AudioSystem& system) {
  AudioSystem* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, &system, std::memory_order_acq_rel)) {
    throw std::logic_error("an audio system is in use already");
  }
}

hal::OSStatus getPropertyData(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                              std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                              void* outData) {
  return current().getPropertyData(object, address, qualifierSize, qualifier, ioDataSize, outData);
}

hal::OSStatus getPropertyDataSize(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                  std::uint32_t* outDataSize) {
  return current().getPropertyDataSize(object, address, outDataSize);
}

hal::OSStatus setPropertyData(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                              std::uint32_t dataSize, const void* data) {
  return current().setPropertyData(object, address, dataSize, data);
}

bool hasProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address) {
  return current().hasProperty(object, address);
}

hal::OSStatus isPropertySettable(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                 bool* outSettable) {
  return current().isPropertySettable(object, address, outSettable);
}

hal::OSStatus getStringProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                std::optional<std::string>* out) {
  return current().getStringProperty(object, address, out);
}

hal::OSStatus getTapDescription(hal::AudioObjectID tap, std::optional<hal::TapDescription>* out) {
  return current().getTapDescription(tap, out);
}

hal::OSStatus setTapDescription(hal::AudioObjectID tap, const hal::TapDescription& description) {
  return current().setTapDescription(tap, description);
}

hal::OSStatus createProcessTap(const hal::TapDescription& description, hal::AudioObjectID* outTap) {
  return current().createProcessTap(description, outTap);
}

hal::OSStatus destroyProcessTap(hal::AudioObjectID tap) { return current().destroyProcessTap(tap); }

hal::OSStatus createAggregateDevice(const nlohmann::json& description, hal::AudioObjectID* outDevice) {
  return current().createAggregateDevice(description, outDevice);
}

hal::OSStatus destroyAggregateDevice(hal::AudioObjectID device) {
  return current().destroyAggregateDevice(device);
}

hal::OSStatus addPropertyListener(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                  PropertyListenerBlock block) {
  return current().addPropertyListener(object, address, std::move(block));
}

}  // namespace platform
