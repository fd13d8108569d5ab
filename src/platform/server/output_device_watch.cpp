/*
 * Tells an engine when the output it was set up for has really changed. bind() records the default
 * device with its rate and channel count, then registers listeners. A notification only prompts a
 * fresh read, which State::changes compares with that record. The first real difference clears
 * `bound` and runs the handler, and nothing more is reported until the next bind(). Listener
 * blocks reach the state through a weak pointer, so they don't keep it alive.
 */
#include "platform/server/output_device_watch.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>
#include <utility>

#include "hal/audio_codes.h"
#include "platform/audio_system.h"
#include "platform/stream_configuration.h"

namespace platform {

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

AudioObjectPropertyAddress address(std::uint32_t selector,
                                   std::uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// A failed read and an answer of the wrong size both give the fallback, so callers can't tell them
// from a real value equal to it.
template <typename T>
T readScalar(AudioObjectID object, std::uint32_t selector, T fallback) {
  T value{};
  std::uint32_t size = sizeof value;
  if (getPropertyData(object, address(selector), 0, nullptr, &size, &value) != 0 || size != sizeof value) {
    return fallback;
  }
  return value;
}

AudioObjectID defaultOutput() {
  return readScalar<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, 0);
}

double nominalRate(AudioObjectID device) {
  return readScalar<double>(device, kAudioDevicePropertyNominalSampleRate, 0);
}

// A device whose state can't be read counts as dead.
bool alive(AudioObjectID device) {
  return readScalar<std::uint32_t>(device, kAudioDevicePropertyDeviceIsAlive, 0) != 0;
}

std::uint32_t outputChannels(AudioObjectID device) {
  return static_cast<std::uint32_t>(streamChannelCount(device, kAudioObjectPropertyScopeOutput));
}

}  // namespace

struct OutputDeviceWatch::State {
  std::function<void()> onChange;
  bool bound = false;  // a change not yet reported since the last bind
  bool unusable = false;
  AudioObjectID device = 0;
  AudioFormat format;
  // (object, selector) pairs with a listener of ours.
  std::set<std::pair<AudioObjectID, std::uint32_t>> listening;

  // True when the notification changes what the engine plays on.
  bool changes(AudioObjectID object, std::uint32_t selector) const {
    // The default is read again here, so a switch from device 40 to 52 and back to 40 before this
    // runs is no change.
    if (selector == kAudioHardwarePropertyDefaultOutputDevice) return defaultOutput() != device;
    if (object != device) return false;  // a device we played on before
    switch (selector) {
      case kAudioDevicePropertyNominalSampleRate:
        // A failed read gives 0, which counts as a change when the bound rate was, say, 48000.
        return nominalRate(device) != format.sampleRate;
      case kAudioDevicePropertyStreamConfiguration:
        return outputChannels(device) != format.channels;
      default:
        return !alive(device);
    }
  }
};

OutputDeviceWatch::OutputDeviceWatch(std::function<void()> onChange) : state_(std::make_shared<State>()) {
  state_->onChange = std::move(onChange);
}

OutputDeviceWatch::~OutputDeviceWatch() = default;

void OutputDeviceWatch::bind() {
  State& state = *state_;
  state.device = defaultOutput();
  state.format = {state.device != 0 ? nominalRate(state.device) : 0,
                  state.device != 0 ? outputChannels(state.device) : 0};
  state.bound = true;
  state.unusable = false;

  const auto listen = [this, &state](AudioObjectID object, std::uint32_t selector) {
    // Listeners stay registered across binds, so returning to an earlier device must not add a
    // second set. Object 0 means there is no device to listen to.
    if (object == 0 || state.listening.count({object, selector}) != 0) return;
    const std::weak_ptr<State> weak = state_;
    const auto block = [weak, object, selector] {
      // The locked pointer keeps the state alive while the handler runs, even if the handler
      // destroys the watch.
      const auto watched = weak.lock();
      if (!watched || !watched->bound || !(watched->unusable || watched->changes(object, selector))) return;
      // Cleared before the handler runs: a bind() inside it sets the flag again, and clearing it
      // afterwards would silence the new binding.
      watched->bound = false;
      const auto onChange = watched->onChange;  // the handler may rebind
      if (onChange) onChange();
    };
    const auto where = selector == kAudioDevicePropertyStreamConfiguration
                           ? address(selector, kAudioObjectPropertyScopeOutput)
                           : address(selector);
    // Only a successful registration is recorded, so a failed one is tried again at the next
    // bind().
    if (addPropertyListener(object, where, block) == 0) state.listening.insert({object, selector});
  };
  listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  for (const auto selector : {kAudioDevicePropertyNominalSampleRate, kAudioDevicePropertyStreamConfiguration,
                              kAudioDevicePropertyDeviceIsAlive}) {
    listen(state.device, selector);
  }
}

void OutputDeviceWatch::unusable() { state_->unusable = true; }

AudioObjectID OutputDeviceWatch::device() const { return state_->device; }

AudioFormat OutputDeviceWatch::format() const { return state_->format; }

}  // namespace platform
