// The free functions of the seam: each checks its arguments and forwards to
// the installed audio system.
#include "platform/audio_system.h"

#include <atomic>
#include <stdexcept>

namespace platform {

namespace {

// Also the answer to null pointers, so the status alone does not tell them from a wrong size.
constexpr hal::OSStatus kBadSize = hal::kAudioHardwareBadPropertySizeError;

// Not owned. It leaves null once and never changes again, since both writers exchange only from
// null; a reference from current() therefore keeps naming the system in use.
std::atomic<AudioSystem*> installed{nullptr};

// The first call settles the system: the backend's, unless one was installed.
AudioSystem& current() {
  // Acquire pairs with the release half of the exchange: a thread that sees the pointer also sees
  // the setup done before it was stored.
  AudioSystem* system = installed.load(std::memory_order_acquire);
  if (system != nullptr) return *system;
  AudioSystem* expected = nullptr;
  AudioSystem* backend = &backendAudioSystem();
  // Two threads may both have found null. One exchange wins; the other fails and has the winner's
  // pointer written into expected, so both return the same system.
  if (installed.compare_exchange_strong(expected, backend, std::memory_order_acq_rel)) return *backend;
  return *expected;
}

}  // namespace

// Throws after an earlier install, even of the same system, and after any forwarded call, because
// that call has settled on the backend. A call refused for its arguments settles nothing.
void installAudioSystem(AudioSystem& system) {
  AudioSystem* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, &system, std::memory_order_acq_rel)) {
    throw std::logic_error("an audio system is in use already");
  }
}

hal::OSStatus getPropertyData(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                              std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                              void* outData) {
  // Null outData passes with a room of 0 but is refused with a room of 8.
  if (ioDataSize == nullptr || (outData == nullptr && *ioDataSize != 0)) return kBadSize;
  // A null qualifier is not refused; its size is forced to 0, so an implementation can go by the
  // size alone.
  if (qualifier == nullptr) qualifierSize = 0;
  return current().getPropertyData(object, address, qualifierSize, qualifier, ioDataSize, outData);
}

hal::OSStatus getPropertyDataSize(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                  std::uint32_t* outDataSize) {
  if (outDataSize == nullptr) return kBadSize;
  return current().getPropertyDataSize(object, address, outDataSize);
}

hal::OSStatus setPropertyData(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                              std::uint32_t dataSize, const void* data) {
  if (data == nullptr && dataSize != 0) return kBadSize;
  return current().setPropertyData(object, address, dataSize, data);
}

bool hasProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address) {
  return current().hasProperty(object, address);
}

hal::OSStatus isPropertySettable(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                 bool* outSettable) {
  if (outSettable == nullptr) return kBadSize;
  return current().isPropertySettable(object, address, outSettable);
}

hal::OSStatus getStringProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                std::optional<std::string>* out) {
  if (out == nullptr) return kBadSize;
  // Emptied first, so a string left from an earlier read cannot pass for this answer when the call
  // fails or finds none.
  out->reset();
  return current().getStringProperty(object, address, out);
}

hal::OSStatus getTapDescription(hal::AudioObjectID tap, std::optional<hal::TapDescription>* out) {
  if (out == nullptr) return kBadSize;
  out->reset();
  return current().getTapDescription(tap, out);
}

hal::OSStatus setTapDescription(hal::AudioObjectID tap, const hal::TapDescription& description) {
  return current().setTapDescription(tap, description);
}

hal::OSStatus createProcessTap(const hal::TapDescription& description, hal::AudioObjectID* outTap) {
  // Unlike the out-pointers above, outTap may be null: the local then takes the ID, and the
  // implementation still gets a place to write. Clearing it first keeps an old ID from surviving a
  // failed creation.
  hal::AudioObjectID ignored = 0;
  hal::AudioObjectID* const tap = outTap != nullptr ? outTap : &ignored;
  *tap = 0;
  return current().createProcessTap(description, tap);
}

hal::OSStatus destroyProcessTap(hal::AudioObjectID tap) { return current().destroyProcessTap(tap); }

hal::OSStatus createAggregateDevice(const nlohmann::json& description, hal::AudioObjectID* outDevice) {
  // A null outDevice is handled as in createProcessTap.
  hal::AudioObjectID ignored = 0;
  hal::AudioObjectID* const device = outDevice != nullptr ? outDevice : &ignored;
  *device = 0;
  return current().createAggregateDevice(description, device);
}

hal::OSStatus destroyAggregateDevice(hal::AudioObjectID device) {
  return current().destroyAggregateDevice(device);
}

hal::OSStatus addPropertyListener(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                  PropertyListenerBlock block) {
  return current().addPropertyListener(object, address, std::move(block));
}

// These two settle the system in use as well, so installAudioSystem has to come before them.
void readAhead(const std::vector<ExpectedRead>& reads) { current().readAhead(reads); }

void endReadAhead() { current().endReadAhead(); }

}  // namespace platform
