// Process taps and the aggregate devices around them.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "server/model/machine.h"

namespace audio_server {

namespace {

using nlohmann::json;

// The dictionary's numbers may be integers or booleans.
bool isFlag(const json& value) { return value.is_boolean() || value.is_number_integer(); }

}  // namespace

// Returns 0 when the description can be used. An empty process list passes, since there is nothing
// in it to refuse.
OSStatus Machine::checkTapDescription(const hal::TapDescription& description) const {
  for (const auto id : description.processes) {
    const AudioObject* process = object(id);
    // An ID found in departedProcesses_ is accepted even when no object answers to it any more.
    // For other IDs the object must exist and be a process, so a device's ID is refused as a bad
    // object.
    const bool departed = departedProcesses_.count(id) != 0;
    if (!departed && (process == nullptr || process->kind != ObjectKind::process)) {
      return kAudioHardwareBadObjectError;
    }
  }
  // The enum can carry a number outside its named values, so the range is tested on the integer:
  // 0, 1 and 2 pass, while 3 or -1 gives the illegal-operation error.
  const auto mute = static_cast<std::int32_t>(description.muteBehavior);
  if (mute < 0 || mute > 2) return kAudioHardwareIllegalOperationError;
  return 0;
}

// Checks come before newObject, so a refused description leaves no object behind and out stays 0.
// On success the tap's ID is in out and in taps_.
OSStatus Machine::addTap(const hal::TapDescription& description, const std::optional<std::string>& uidText,
                         AudioObjectID& out) {
  out = 0;
  if (const OSStatus status = checkTapDescription(description); status != 0) return status;
  AudioObject& tap = newObject(ObjectKind::tap);
  tap.tapDescription = description;
  // A description made without a UUID gets a fresh one, as on the original platform.
  if (tap.tapDescription->uuid == hal::Uuid{}) tap.tapDescription->uuid = hal::Uuid::random();
  // A UID given by the caller wins over the UUID's text. This has to follow the UUID assignment
  // above, or the fallback would be taken from the UUID being replaced.
  tap.put(kAudioTapPropertyUID, ValueType::string, uidText.value_or(tap.tapDescription->uuid.text()));
  // The stored value stays empty because the description itself lives in tap.tapDescription; this
  // entry makes the property exist and marks it settable.
  tap.put(kAudioTapPropertyDescription, ValueType::tapDescription, {}, true);
  tap.put(kAudioTapPropertyFormat, ValueType::bytes, bytesOf(AudioStreamBasicDescription{}));
  out = tap.id;
  // The ID joins taps_ before the two calls below, so the published list already includes the new
  // tap.
  taps_.push_back(out);
  refreshTapFormats();
  publishList(kAudioHardwarePropertyTapList, taps_);
  return 0;
}

// The whole dictionary is checked and its taps are looked up before newObject, so each early
// return leaves the machine unchanged with out at 0.
OSStatus Machine::addAggregate(const json& description, AudioObjectID& out) {
  out = 0;
  constexpr OSStatus kBadDictionary = kAudioHardwareUnspecifiedError;
  if (!description.is_object()) return kBadDictionary;
  const auto name = description.find(kAudioAggregateDeviceNameKey);
  const auto uid = description.find(kAudioAggregateDeviceUIDKey);
  if (name == description.end() || !name->is_string()) return kBadDictionary;
  // The UID must be non-empty, whereas an empty name is accepted.
  if (uid == description.end() || !uid->is_string() || uid->get<std::string>().empty()) {
    return kBadDictionary;
  }
  // Both keys are optional, but a present one must be a boolean or an integer: true and 1 pass,
  // "1" and 1.0 do not.
  for (const char* key : {kAudioAggregateDeviceIsPrivateKey, kAudioAggregateDeviceTapAutoStartKey}) {
    if (description.contains(key) && !isFlag(description.at(key))) return kBadDictionary;
  }
  // Keeps the dictionary's order, which matters below where the first tap sets the rate. A UID
  // listed twice is entered twice.
  std::vector<AudioObjectID> tapIDs;
  if (const auto list = description.find(kAudioAggregateDeviceTapListKey); list != description.end()) {
    if (!list->is_array()) return kBadDictionary;
    for (const auto& entry : *list) {
      if (!entry.is_object()) return kBadDictionary;
      const auto tapUID = entry.find(kAudioSubTapUIDKey);
      if (tapUID == entry.end() || !tapUID->is_string()) return kBadDictionary;
      if (entry.contains(kAudioSubTapDriftCompensationKey) &&
          !isFlag(entry.at(kAudioSubTapDriftCompensationKey))) {
        return kBadDictionary;
      }
      const auto match = std::find_if(taps_.begin(), taps_.end(), [&](AudioObjectID id) {
        return objects_.at(id).text(kAudioTapPropertyUID) == tapUID->get<std::string>();
      });
      // A well-formed entry naming an unknown tap gets the bad-object error, so a caller can tell
      // it from a malformed dictionary.
      if (match == taps_.end()) return kAudioHardwareBadObjectError;
      tapIDs.push_back(*match);
    }
  }

  AudioObject& device = newObject(ObjectKind::device);
  device.isAggregate = true;
  device.aggregateDescription = description;
  device.aggregateTaps = tapIDs;
  device.put(kAudioDevicePropertyDeviceUID, ValueType::string, uid->get<std::string>());
  device.put(kAudioObjectPropertyName, ValueType::string, name->get<std::string>());
  refreshAggregate(device, false);
  // The first listed tap decides the rate; without taps it is the default output device's, and
  // 48000 when there is no such device. With taps at 44100 and 48000, in that order, the aggregate
  // runs at 44100.
  double rate = 48000.0;
  if (!tapIDs.empty()) {
    rate = valueOf<AudioStreamBasicDescription>(objects_.at(tapIDs.front()).text(kAudioTapPropertyFormat))
               .mSampleRate;
  } else if (const AudioObject* output = object(defaultDevice(kAudioHardwarePropertyDefaultOutputDevice))) {
    rate = output->f64(kAudioDevicePropertyNominalSampleRate);
  }
  putRates(device, rate);
  device.putU32(kAudioDevicePropertyDeviceIsAlive, 1);
  device.putU32(kAudioDevicePropertyDeviceIsRunningSomewhere, 0);
  device.putU32(kAudioDevicePropertyTransportType, kAudioDeviceTransportTypeAggregate);
  out = device.id;
  // The device is listed and published last, once its properties have been put.
  devices_.push_back(out);
  publishList(kAudioHardwarePropertyDevices, devices_);
  return 0;
}

}  // namespace audio_server
