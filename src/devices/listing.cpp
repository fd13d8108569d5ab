/*
 * Lists the audio system's processes and devices, each command as one JSON array. Both work in two
 * rounds: announce and fetch the list, then announce the reads of every entry before building the
 * first one. Each "Ahead" function is paired with an entry builder and names the same properties
 * in the same order, so a change to one belongs in the other too. An unreadable string or scalar
 * drops its key, not the entry.
 */
#include "app/constants.h"
#include "app/json_line.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"
#include "coreaudio/read_ahead.h"
#include "devices/device_commands.h"

namespace tavrin {

namespace {

// The reads of processEntry, in its order.
void readProcessEntryAhead(ReadAhead& ahead, AudioObjectID process) {
  // The template types match those processEntry reads with, as an expected read is described by
  // its size as well as its address.
  ahead.scalar<std::int32_t>(process, addr(kAudioProcessPropertyPID));
  ahead.string(process, kAudioProcessPropertyBundleID);
  ahead.scalar<std::uint32_t>(process, addr(kAudioProcessPropertyIsRunning));
  ahead.scalar<std::uint32_t>(process, addr(kAudioProcessPropertyIsRunningOutput));
}

// The reads of deviceDict, in its order.
void readDeviceDictAhead(ReadAhead& ahead, AudioObjectID device) {
  ahead.string(device, kAudioDevicePropertyDeviceUID);
  ahead.string(device, kAudioObjectPropertyName);
  ahead.channelCount(device, kAudioObjectPropertyScopeInput);
  ahead.channelCount(device, kAudioObjectPropertyScopeOutput);
  ahead.scalar<double>(device, addr(kAudioDevicePropertyNominalSampleRate));
}

Json processEntry(AudioObjectID process) {
  Json entry = Json::object();
  entry["objectID"] = process;
  if (const auto pid = readScalar<std::int32_t>(process, addr(kAudioProcessPropertyPID), -1)) {
    entry["pid"] = *pid;
  }
  // An empty bundle ID is treated like an unreadable one: the key is left out.
  if (const auto bundle = readString(process, kAudioProcessPropertyBundleID); bundle && !bundle->empty()) {
    entry["bundleID"] = *bundle;
  }
  // A missing key means the state could not be read; false means the answer was 0.
  if (const auto running = readScalar<std::uint32_t>(process, addr(kAudioProcessPropertyIsRunning), 0)) {
    entry["isRunning"] = *running != 0;
  }
  if (const auto output = readScalar<std::uint32_t>(process, addr(kAudioProcessPropertyIsRunningOutput), 0)) {
    entry["isRunningOutput"] = *output != 0;
  }
  return entry;
}

}  // namespace

// A listing costs two trips to the audio system whatever the number of
// objects: the list, then every read of every entry.
void cmdListProcesses() {
  ReadAhead ahead;
  ahead.objectList(systemObject, kAudioHardwarePropertyProcessObjectList);
  ahead.ask();
  const auto list = getObjectList(systemObject, kAudioHardwarePropertyProcessObjectList);
  // These reads name the IDs in the list, so they could not join the first round. All are
  // announced before any is made: 40 processes with 4 reads each are 160 reads in one ask, where a
  // single loop doing both would need 40.
  for (const AudioObjectID process : list) readProcessEntryAhead(ahead, process);
  ahead.ask();
  Json processes = Json::array();
  for (const AudioObjectID process : list) processes.push_back(processEntry(process));
  emit(processes);
}

// The defaults are passed in, so every device of a listing is compared with the same reading of
// them. One device can be both.
Json deviceDict(AudioObjectID device, AudioObjectID defaultOut, AudioObjectID defaultIn) {
  Json entry = Json::object();
  entry["id"] = device;
  if (auto uid = readString(device, kAudioDevicePropertyDeviceUID)) entry["uid"] = std::move(*uid);
  if (auto name = readString(device, kAudioObjectPropertyName)) entry["name"] = std::move(*name);
  // Both channel counts are always written, unlike the optional keys around them.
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
  ReadAhead ahead;
  // None of these three reads depends on another's answer, so they share the first round.
  ahead.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  ahead.defaultDevice(kAudioHardwarePropertyDefaultInputDevice);
  ahead.objectList(systemObject, kAudioHardwarePropertyDevices);
  ahead.ask();
  const AudioObjectID defaultOut = defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  const AudioObjectID defaultIn = defaultDevice(kAudioHardwarePropertyDefaultInputDevice);
  const auto list = getObjectList(systemObject, kAudioHardwarePropertyDevices);
  for (const AudioObjectID device : list) readDeviceDictAhead(ahead, device);
  ahead.ask();
  Json devices = Json::array();
  for (const AudioObjectID device : list) devices.push_back(deviceDict(device, defaultOut, defaultIn));
  emit(devices);
}

}  // namespace tavrin
