// The null backend: an audio system that is never running.
//
// This is where a new backend starts: an AudioSystem (platform/audio_system.h
// says what it MUST do), backendAudioSystem() returning it, and
// AudioEngine::create of platform/audio_engine.h.
#include "hal/audio_codes.h"
#include "platform/audio_system.h"

namespace platform {

namespace {

constexpr hal::OSStatus kNotRunning = hal::kAudioHardwareNotRunningError;

class NullAudioSystem final : public AudioSystem {
 public:
  hal::OSStatus getPropertyData(hal::AudioObjectID /*object*/,
                                const hal::AudioObjectPropertyAddress& /*address*/,
                                std::uint32_t /*qualifierSize*/, const void* /*qualifier*/,
                                std::uint32_t* ioDataSize, void* /*outData*/) override {
    *ioDataSize = 0;
    return kNotRunning;
  }

  hal::OSStatus getPropertyDataSize(hal::AudioObjectID /*object*/,
                                    const hal::AudioObjectPropertyAddress& /*address*/,
                                    std::uint32_t* /*outDataSize*/) override {
    return kNotRunning;
  }

  hal::OSStatus setPropertyData(hal::AudioObjectID /*object*/,
                                const hal::AudioObjectPropertyAddress& /*address*/,
                                std::uint32_t /*dataSize*/, const void* /*data*/) override {
    return kNotRunning;
  }

  bool hasProperty(hal::AudioObjectID /*object*/,
                   const hal::AudioObjectPropertyAddress& /*address*/) override {
    return false;
  }

  hal::OSStatus isPropertySettable(hal::AudioObjectID /*object*/,
                                   const hal::AudioObjectPropertyAddress& /*address*/,
                                   bool* /*outSettable*/) override {
    return kNotRunning;
  }

  hal::OSStatus getStringProperty(hal::AudioObjectID /*object*/,
                                  const hal::AudioObjectPropertyAddress& /*address*/,
                                  std::optional<std::string>* /*out*/) override {
    return kNotRunning;
  }

  hal::OSStatus getTapDescription(hal::AudioObjectID /*tap*/,
                                  std::optional<hal::TapDescription>* /*out*/) override {
    return kNotRunning;
  }

  hal::OSStatus setTapDescription(hal::AudioObjectID /*tap*/,
                                  const hal::TapDescription& /*description*/) override {
    return kNotRunning;
  }

  hal::OSStatus createProcessTap(const hal::TapDescription& /*description*/,
                                 hal::AudioObjectID* /*outTap*/) override {
    return kNotRunning;
  }

  hal::OSStatus destroyProcessTap(hal::AudioObjectID /*tap*/) override { return kNotRunning; }

  hal::OSStatus createAggregateDevice(const nlohmann::json& /*description*/,
                                      hal::AudioObjectID* /*outDevice*/) override {
    return kNotRunning;
  }

  hal::OSStatus destroyAggregateDevice(hal::AudioObjectID /*device*/) override { return kNotRunning; }

  hal::OSStatus addPropertyListener(hal::AudioObjectID /*object*/,
                                    const hal::AudioObjectPropertyAddress& /*address*/,
                                    PropertyListenerBlock /*block*/) override {
    return kNotRunning;
  }

  void readAhead(const std::vector<ExpectedRead>& /*reads*/) override {}
  void endReadAhead() override {}
};

}  // namespace

AudioSystem& backendAudioSystem() {
  static NullAudioSystem system;
  return system;
}

}  // namespace platform
