#include "app/constants.h"
#include "app/json_line.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"
#include "devices/device_commands.h"

namespace tavrin {

namespace {

Json processEntry(AudioObjectID process) {
  Json entry = Json::object();
  entry["objectID"] = process;
  if (const auto pid = readScalar<std::int32_t>(process, addr(kAudioProcessPropertyPID), -1)) {
    entry["pid"] = *pid;
  }
  if (const auto bundle = readString(process, kAudioProcessPropertyBundleID); bundle && !bundle->empty()) {
    entry["bundleID"] = *bundle;
  }
  if (const auto running = readScalar<std::uint32_t>(process, addr(kAudioProcessPropertyIsRunning), 0)) {
    entry["isRunning"] = *running != 0;
  }
  if (const auto output = readScalar<std::uint32_t>(process, addr(kAudioProcessPropertyIsRunningOutput), 0)) {
    entry["isRunningOutput"] = *output != 0;
  }
  return entry;
}

}  // namespace

void cmdListProcesses() {
  Json processes = Json::array();
  for (const AudioObjectID process : getObjectList(systemObject, kAudioHardwarePropertyProcessObjectList)) {
    processes.push_back(processEntry(process));
  }
  emit(processes);
}

Json deviceDict(AudioObjectID device, AudioObjectID defaultOut, AudioObjectID defaultIn) {
  Json entry = Json::object();
  entry["id"] = device;
  if (auto uid = readString(device, kAudioDevicePropertyDeviceUID)) entry["uid"] = std::move(*uid);
  if (auto name = readString(device, kAudioObjectPropertyName)) entry["name"] = std::move(*name);
  entry["inputChannels"] = channelCount(device, kAudioObjectPropertyScopeInput);
  entry["outputChannels"] = channelCount(device, kAudioObjectPropertyScopeOutput);
  if (const auto rate = readScalar<double>(device, addr(kAudioDevicePropertyNominalSampleRate), 0.0)) {
    entry["nominalRate"] = *rate;
  }
  entry["isDefaultOutput"] = device == defaultOut;
  entry["isDefaultInput"] = device == defaultIn;
  return entry;
}

void cmdListDevices() {
  const AudioObjectID defaultOut = defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  const AudioObjectID defaultIn = defaultDevice(kAudioHardwarePropertyDefaultInputDevice);
  Json devices = Json::array();
  for (const AudioObjectID device : getObjectList(systemObject, kAudioHardwarePropertyDevices)) {
    devices.push_back(deviceDict(device, defaultOut, defaultIn));
  }
  emit(devices);
}

}  // namespace tavrin
