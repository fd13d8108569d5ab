/*
 * Finds, creates and removes the taps and aggregates that the commands work on, and turns options
 * into the values those calls take. Creation runs from the tap to the aggregate, which refers to
 * the tap by its UID; removal runs the other way. Nothing is remembered between calls: each lookup
 * asks the audio system again, so an object left by an earlier run is found by its identity alone.
 */
#include "taps/tap_building.h"

#include <algorithm>
#include <utility>

#include "app/constants.h"
#include "app/helper_error.h"
#include "coreaudio/lookup.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"
#include "platform/audio_system.h"

namespace tavrin {

namespace {

// Changes a to z only, whatever the locale, which is enough for the hex digits of a UUID.
std::string upperAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  return text;
}

// Keeps the first error of a run of removals; later ones are dropped.
class FirstError {
 public:
  void offer(HelperError error) {
    // The first error is nearest the cause: an aggregate that would not go may be why its tap
    // fails next.
    if (!error_) error_ = std::move(error);
  }
  void throwIfAny() const {
    if (error_) throw *error_;  // NOLINT(misc-throw-by-value-catch-by-reference): the kept error itself
  }

 private:
  std::optional<HelperError> error_;
};

// Tries every removal; a failed lookup or removal is offered to first.
template <class Lookup>
void removeAll(FirstError& first, Lookup lookup, OSStatus (*destroy)(AudioObjectID), const char* op) {
  // The try surrounds the lookup as well as the loop, so a failed lookup of aggregates still lets
  // the caller go on to the taps.
  try {
    for (const AudioObjectID object : lookup()) {
      // A refused removal is noted without throwing, so the objects after it in the list still get
      // their turn.
      if (const OSStatus status = destroy(object); status != 0) {
        first.offer(HelperError::osStatus(op, status));
      }
    }
  } catch (const HelperError& error) {
    first.offer(error);
  }
}

}  // namespace

std::vector<AudioObjectID> findTaps(const hal::Uuid& uuid) {
  const std::string key = uuid.text();
  std::vector<AudioObjectID> found;
  for (const AudioObjectID tap : getObjectList(systemObject, kAudioHardwarePropertyTapList)) {
    // A tap that cannot tell its UID cannot be ours to find.
    auto uid = readString(tap, kAudioTapPropertyUID);
    // Only the reported UID is raised to upper case, so the match relies on uuid.text() being
    // upper case already.
    if (uid && upperAscii(std::move(*uid)) == key) found.push_back(tap);
  }
  return found;
}

std::optional<AudioObjectID> findTap(const hal::Uuid& uuid) {
  const auto taps = findTaps(uuid);
  if (taps.empty()) return std::nullopt;
  return taps.front();
}

void destroyIfExists(const std::string& aggregateUID, const hal::Uuid& tapUUID) {
  // Shared by both passes and thrown after the second: if an aggregate and a tap both fail, the
  // caller sees "destroy_aggregate".
  FirstError first;
  // Aggregates go first: a tap still wrapped by an aggregate is in use.
  removeAll(
      first, [&] { return findAggregates(aggregateUID); }, platform::destroyAggregateDevice,
      "destroy_aggregate");
  removeAll(
      first, [&] { return findTaps(tapUUID); }, platform::destroyProcessTap, "destroy_tap");
  first.throwIfAny();
}

AudioObjectID makeTap(const hal::Uuid& uuid, const std::string& name,
                      const std::vector<AudioObjectID>& processes, bool exclusive, bool isPrivate,
                      hal::TapMuteBehavior mute, bool mono) {
  hal::TapDescription description;
  description.name = name;
  description.uuid = uuid;
  description.processes = processes;
  description.exclusive = exclusive;
  description.mixdown = true;
  description.mono = mono;
  description.isPrivate = isPrivate;
  description.muteBehavior = mute;

  AudioObjectID tap = kAudioObjectUnknown;
  const OSStatus status = platform::createProcessTap(description, &tap);
  // Success without an object is a failure too; the error then carries status 0.
  if (status != 0 || tap == kAudioObjectUnknown) throw classify("create_tap", status);
  return tap;
}

Json aggregateDescription(const std::string& name, const std::string& uid, bool isPrivate,
                          const std::string& tapUID, bool autostart) {
  Json tapEntry = Json::object();
  tapEntry[kAudioSubTapUIDKey] = tapUID;
  tapEntry[kAudioSubTapDriftCompensationKey] = 0;

  Json description = Json::object();
  description[kAudioAggregateDeviceNameKey] = name;
  description[kAudioAggregateDeviceUIDKey] = uid;
  description[kAudioAggregateDeviceIsPrivateKey] = isPrivate ? 1 : 0;
  // The list holds dictionaries, one for each tap, so the single entry is wrapped in an array.
  description[kAudioAggregateDeviceTapListKey] = Json::array({tapEntry});
  // When autostart is off the key is left out, not set to 0.
  if (autostart) description[kAudioAggregateDeviceTapAutoStartKey] = 1;
  return description;
}

AudioObjectID makeAggregate(const std::string& name, const std::string& uid, bool isPrivate,
                            const std::string& tapUID, bool autostart, AudioObjectID tapObject) {
  AudioObjectID device = kAudioObjectUnknown;
  const OSStatus status =
      platform::createAggregateDevice(aggregateDescription(name, uid, isPrivate, tapUID, autostart), &device);
  // Both conditions must hold before the device is handed out; otherwise the tap is destroyed and
  // its own status ignored, so that the creation error is the one reported.
  if (status == 0 && device != kAudioObjectUnknown) return device;
  // The tap exists only to feed this aggregate; without it, it is a leak.
  platform::destroyProcessTap(tapObject);
  throw classify("create_aggregate", status);
}

TapFormat tapFormat(AudioObjectID tap) {
  const auto format = getScalar<AudioStreamBasicDescription>(
      tap, kAudioTapPropertyFormat, AudioStreamBasicDescription{}, kAudioObjectPropertyScopeGlobal,
      kAudioObjectPropertyElementMain, "get_tap_format");
  return TapFormat{format.mSampleRate, static_cast<std::int64_t>(format.mChannelsPerFrame)};
}

hal::TapDescription getTapDescription(AudioObjectID tap) {
  std::optional<hal::TapDescription> description;
  const OSStatus status = platform::getTapDescription(tap, &description);
  // A zero status with no description also throws, which makes the dereference below valid.
  if (status != 0 || !description) throw HelperError::osStatus("get_tap_description", status);
  return std::move(*description);
}

std::optional<double> nominalRate(AudioObjectID device) {
  return readScalar<double>(device, addr(kAudioDevicePropertyNominalSampleRate), 0.0);
}

// Sorts the PIDs into two lists, keeping their order. For {0, 412, 977}, where only 412 has a
// process object, tapped holds 412's object, dropped holds 977, and 0 is in neither. A PID given
// twice is looked up and listed twice.
ResolvedPids resolvePids(const std::vector<std::int32_t>& pids) {
  ResolvedPids resolved;
  for (const std::int32_t pid : pids) {
    if (pid < 1) continue;
    const AudioObjectID object = processObject(pid);
    if (object == kAudioObjectUnknown) {
      resolved.dropped.push_back(pid);
    } else {
      resolved.tapped.push_back(object);
    }
  }
  return resolved;
}

hal::Uuid tapUUID(const Options& options) {
  // Commands call this before they touch a tap or an aggregate, so a malformed UUID changes
  // nothing.
  if (auto uuid = hal::Uuid::parse(options.tapUUID)) return *uuid;
  throw HelperError::badUUID(options.tapUUID);
}

// Any word other than the two tested, the empty one included, gives unmuted.
hal::TapMuteBehavior muteBehavior(std::string_view word) {
  if (word == "muted") return hal::TapMuteBehavior::muted;
  if (word == "muted-when-tapped") return hal::TapMuteBehavior::mutedWhenTapped;
  return hal::TapMuteBehavior::unmuted;
}

}  // namespace tavrin
