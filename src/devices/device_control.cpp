/*
 * Turns --uid into a device, writes one audio property, then reads it back so that the emitted
 * line shows the result beside what was requested. Bad arguments throw before anything is written.
 * requireDevice and muteDict also serve the mute command; muteDict gathers the elements of each
 * control through controlEntries.
 */
#include "app/constants.h"
#include "app/helper_error.h"
#include "app/json_line.h"
#include "coreaudio/lookup.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"
#include "devices/device_commands.h"
#include "devices/float_json.h"

namespace tavrin {

// Throws badArgs for a missing --uid and for one that matches no device, so callers use the
// returned ID without a check.
AudioObjectID requireDevice(const Options& options) {
  if (!options.uid) throw HelperError::badArgs("--uid is required");
  const auto device = findDevice(*options.uid);
  if (!device) throw HelperError::badArgs("no device with uid '" + *options.uid + "'");
  return *device;
}

namespace {

// One entry per output element carrying the control; valueKey is left out
// when the element's value cannot be read.
template <class T, class ToJson>
Json controlEntries(AudioObjectID device, std::uint32_t selector, const char* valueKey, ToJson toJson) {
  // Stays an empty array, not null, when no output element carries the control.
  Json entries = Json::array();
  for (const std::uint32_t element : outputElements(device, selector)) {
    Json entry = Json::object();
    entry["element"] = element;
    entry["settable"] = outputSettable(device, selector, element);
    if (const auto value = readScalar<T>(device, addr(selector, outScope, element), T{})) {
      entry[valueKey] = toJson(*value);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

Json muteDict(AudioObjectID device) {
  Json dict = Json::object();
  dict["deviceID"] = device;
  if (auto uid = readString(device, kAudioDevicePropertyDeviceUID)) dict["uid"] = std::move(*uid);
  if (auto name = readString(device, kAudioObjectPropertyName)) dict["name"] = std::move(*name);
  // The control's value is a 32-bit integer; any nonzero value is written as true.
  dict["mute"] = controlEntries<std::uint32_t>(device, kAudioDevicePropertyMute, "on",
                                               [](std::uint32_t on) { return Json(on != 0); });
  dict["volume"] = controlEntries<float>(device, kAudioDevicePropertyVolumeScalar, "scalar", floatJson);
  return dict;
}

void cmdSetDefaultOutput(const Options& options) {
  const AudioObjectID device = requireDevice(options);
  setScalar<AudioObjectID>(systemObject, kAudioHardwarePropertyDefaultOutputDevice, device,
                           "set_default_output");
  Json result = Json::object();
  // Read back rather than echoed, so a host can compare it with "requested".
  result["defaultOutputDeviceID"] = defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  result["requested"] = device;
  emit(result);
}

void cmdSetNominalRate(const Options& options) {
  const AudioObjectID device = requireDevice(options);
  // Checked after the device lookup: when both options are bad, the --uid error is the one
  // reported.
  if (!options.rate) throw HelperError::badArgs("--rate is required");
  setScalar<double>(device, kAudioDevicePropertyNominalSampleRate, *options.rate, "set_nominal_rate");
  Json result = Json::object();
  result["deviceID"] = device;
  result["requested"] = *options.rate;
  result["nominalRate"] = getScalar<double>(device, kAudioDevicePropertyNominalSampleRate, 0.0);
  emit(result);
}

}  // namespace tavrin
