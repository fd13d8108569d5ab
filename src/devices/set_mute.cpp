/*
 * Mutes or unmutes a device, sets its volume, or both, then emits the state read back by muteDict.
 * A settable mute control is preferred; without one, volume 0 stands in for mute. cmdSetMute
 * collects the settable elements of both controls, picks the method, and then applies a requested
 * volume unless volume was just used to silence the device. Refused combinations throw before
 * either control is written.
 */
#include <string>
#include <vector>

#include "app/constants.h"
#include "app/helper_error.h"
#include "app/json_line.h"
#include "coreaudio/properties.h"
#include "devices/device_commands.h"
#include "devices/float_json.h"

namespace tavrin {

namespace {

// A device can have the control and still give an empty list, when no element of it is settable.
std::vector<std::uint32_t> settableElements(AudioObjectID device, std::uint32_t selector) {
  std::vector<std::uint32_t> found;
  for (const std::uint32_t element : outputElements(device, selector)) {
    if (outputSettable(device, selector, element)) found.push_back(element);
  }
  return found;
}

template <class T>
void setEach(AudioObjectID device, std::uint32_t selector, const std::vector<std::uint32_t>& targets, T value,
             std::string_view op) {
  for (const std::uint32_t element : targets) setScalar<T>(device, selector, value, op, outScope, element);
}

void setVolume(AudioObjectID device, const std::vector<std::uint32_t>& targets, float scalar) {
  setEach<float>(device, kAudioDevicePropertyVolumeScalar, targets, scalar, "set_volume");
}

}  // namespace

void cmdSetMute(const Options& options) {
  const AudioObjectID device = requireDevice(options);
  if (!options.on && !options.volume) {
    throw HelperError::badArgs("--on 0|1 and/or --volume 0..1 required");
  }
  const auto muteTargets = settableElements(device, kAudioDevicePropertyMute);
  const auto volumeTargets = settableElements(device, kAudioDevicePropertyVolumeScalar);

  // Stays "none" when --on is absent or neither control is settable.
  std::string method = "none";
  if (options.on && !muteTargets.empty()) {
    setEach<std::uint32_t>(device, kAudioDevicePropertyMute, muteTargets, *options.on ? 1U : 0U, "set_mute");
    method = "mute";
  } else if (options.on && !volumeTargets.empty()) {
    // Without a mute control, silence is volume 0: refuse anything that would
    // leave the device audible when the caller asked for it to be silent, or
    // audible at an unknown level when asked to unmute.
    if (*options.on) {
      // With no mute control, --on 1 --volume 0.5 is refused, while --on 1 --volume 0 goes on.
      if (options.volume && *options.volume > 0) {
        throw HelperError::badArgs("no mute control: --on 1 with --volume > 0 would unsilence the device");
      }
      setVolume(device, volumeTargets, 0.0F);
    } else if (!options.volume) {
      throw HelperError::badArgs("volume-scalar fallback: --on 0 needs --volume");
    }
    // For --on 0 nothing is written yet; the volume step below does it.
    method = "volume_scalar";
  }

  bool volumeApplied = false;
  // The method is tested first because "volume_scalar" implies that --on was given, which makes
  // the dereference valid.
  const bool silencedByVolume = method == "volume_scalar" && *options.on;
  if (options.volume && !volumeTargets.empty() && !silencedByVolume) {
    setVolume(device, volumeTargets, *options.volume);
    volumeApplied = true;
  }

  Json result = Json::object();
  result["method"] = method;
  result["volumeApplied"] = volumeApplied;
  result["after"] = muteDict(device);
  if (options.on) result["on"] = *options.on;
  if (options.volume) result["volume"] = floatJson(*options.volume);
  emit(result);
}

}  // namespace tavrin
