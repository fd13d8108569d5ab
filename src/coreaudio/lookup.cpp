/*
 * Finds audio objects by scanning the system's device list and comparing UIDs, or by asking the
 * system to translate a PID. The single-result lookups take the first match of the list-returning
 * ones. Failing to get the device list raises an error, while a device that cannot answer a
 * question about itself is merely passed over.
 */
#include "coreaudio/lookup.h"

#include "app/constants.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"

namespace tavrin {

AudioObjectID processObject(std::int32_t pid) {
  AudioObjectID object = kAudioObjectUnknown;
  auto size = static_cast<std::uint32_t>(sizeof(object));
  // The pid travels as the qualifier, the input of the translation; the object comes back through
  // the data buffer.
  const OSStatus status =
      platform::getPropertyData(systemObject, addr(kAudioHardwarePropertyTranslatePIDToProcessObject),
                                static_cast<std::uint32_t>(sizeof(pid)), &pid, &size, &object);
  if (status != 0) throw HelperError::osStatus("translate_pid", status);
  return object;
}

std::vector<AudioObjectID> findDevices(const std::string& uid) {
  std::vector<AudioObjectID> matches;
  for (const AudioObjectID device : getObjectList(systemObject, kAudioHardwarePropertyDevices)) {
    // A device may vanish after the list was read; its failed read then skips it instead of ending
    // the search.
    const auto deviceUID = readString(device, kAudioDevicePropertyDeviceUID);
    if (deviceUID && *deviceUID == uid) matches.push_back(device);
  }
  return matches;
}

std::optional<AudioObjectID> findDevice(const std::string& uid) {
  const auto matches = findDevices(uid);
  if (matches.empty()) return std::nullopt;
  return matches.front();
}

std::vector<AudioObjectID> findAggregates(const std::string& uid) {
  std::vector<AudioObjectID> aggregates;
  for (const AudioObjectID device : findDevices(uid)) {
    const auto transport = readScalar<std::uint32_t>(device, addr(kAudioDevicePropertyTransportType), 0);
    if (transport && *transport == kAudioDeviceTransportTypeAggregate) aggregates.push_back(device);
  }
  return aggregates;
}

std::optional<AudioObjectID> findAggregate(const std::string& uid) {
  const auto matches = findAggregates(uid);
  if (matches.empty()) return std::nullopt;
  return matches.front();
}

std::optional<bool> runningSomewhere(AudioObjectID device) {
  const auto running =
      readScalar<std::uint32_t>(device, addr(kAudioDevicePropertyDeviceIsRunningSomewhere), 0);
  // Empty keeps "could not ask" apart from a device that answered "not running".
  if (!running) return std::nullopt;
  return *running != 0;
}

}  // namespace tavrin
