#include "app/constants.h"
#include "app/helper_error.h"
#include "app/json_line.h"
#include "coreaudio/lookup.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"
#include "devices/device_commands.h"
#include "devices/float_json.h"

namespace tavrin {

AudioObjectID requireDevice(const Options& options) {
  if (!options.uid) throw HelperError::badArgs("--uid is required");
  const auto device = findDevice(*options.uid);
  if (!device) throw HelperError::badArgs("no device with uid '" + *options.uid + "'");
  return *device;
}

Json muteDict(AudioObjectID device) {
  Json dict = Json::object();
  dict["deviceID"] = device;
  if (auto uid = readString(device, kAudioDevicePropertyDeviceUID)) dict["uid"] = std::move(*uid);
  if (auto name = readString(device, kAudioObjectPropertyName)) dict["name"] = std::move(*name);

  Json mute = Json::array();
  for (const std::uint32_t element : elements(device, kAudioDevicePropertyMute)) {
    Json entry = Json::object();
    entry["element"] = element;
    entry["settable"] = settable(device, kAudioDevicePropertyMute, element);
    const auto address = addr(kAudioDevicePropertyMute, outScope, element);
    if (const auto on = readScalar<std::uint32_t>(device, address, 0)) entry["on"] = *on != 0;
    mute.push_back(std::move(entry));
  }
  dict["mute"] = std::move(mute);

  Json volume = Json::array();
  for (const std::uint32_t element : elements(device, kAudioDevicePropertyVolumeScalar)) {
    Json entry = Json::object();
    entry["element"] = element;
    entry["settable"] = settable(device, kAudioDevicePropertyVolumeScalar, element);
    const auto address = addr(kAudioDevicePropertyVolumeScalar, outScope, element);
    if (const auto scalar = readScalar<float>(device, address, 0.0F)) entry["scalar"] = floatJson(*scalar);
    volume.push_back(std::move(entry));
  }
  dict["volume"] = std::move(volume);
  return dict;
}

void cmdSetDefaultOutput(const Options& options) {
  const AudioObjectID device = requireDevice(options);
  setScalar<AudioObjectID>(systemObject, kAudioHardwarePropertyDefaultOutputDevice, device,
                           "set_default_output");
  Json result = Json::object();
  result["defaultOutputDeviceID"] = defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  result["requested"] = device;
  emit(result);
}

void cmdSetNominalRate(const Options& options) {
  const AudioObjectID device = requireDevice(options);
  if (!options.rate) throw HelperError::badArgs("--rate is required");
  setScalar<double>(device, kAudioDevicePropertyNominalSampleRate, *options.rate, "set_nominal_rate");
  Json result = Json::object();
  result["deviceID"] = device;
  result["requested"] = *options.rate;
  result["nominalRate"] = getScalar<double>(device, kAudioDevicePropertyNominalSampleRate, 0.0);
  emit(result);
}

}  // namespace tavrin
