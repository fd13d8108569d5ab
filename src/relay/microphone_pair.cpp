/*
 * Builds the relay's tap and aggregate, and works out from the audio system's current state
 * whether they still serve this process. Creation has a fixed order, because the aggregate is made
 * from the UID read back from the new tap. The check looks for a covering tap first, then for
 * another process holding the identities, and for the aggregate only once a tap is found.
 */
#include "relay/microphone_pair.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "app/constants.h"
#include "coreaudio/lookup.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"
#include "coreaudio/read_ahead.h"
#include "taps/tap_building.h"

namespace tavrin {

namespace {

// A process of another user still counts: it exists.
bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The reads findTaps and findAggregate make, asked in two trips whatever the
// number of taps and devices: the check runs every second of a relay.
void readPairAhead(ReadAhead& ahead) {
  const auto lists = [&] {
    ahead.objectList(systemObject, kAudioHardwarePropertyTapList);
    ahead.objectList(systemObject, kAudioHardwarePropertyDevices);
  };
  lists();
  ahead.ask();
  const auto taps = getObjectList(systemObject, kAudioHardwarePropertyTapList);
  const auto devices = getObjectList(systemObject, kAudioHardwarePropertyDevices);
  // The second trip carries both lists again beside the per-object reads, because the searches
  // that follow start from the lists too.
  lists();
  for (const AudioObjectID tap : taps) ahead.string(tap, kAudioTapPropertyUID);
  for (const AudioObjectID device : devices) {
    ahead.string(device, kAudioDevicePropertyDeviceUID);
    ahead.scalar<std::uint32_t>(device, addr(kAudioDevicePropertyTransportType));
  }
  ahead.ask();
}

}  // namespace

MicrophonePair makeMicrophonePair(const Options& options, const hal::Uuid& uuid, AudioObjectID self,
                                  hal::TapMuteBehavior mute) {
  destroyIfExists(options.aggregateUID, uuid);
  const AudioObjectID tap =
      makeTap(uuid, options.aggregateName + " Tap", {self}, false, false, mute, options.mono);
  const std::string tapUID = getString(tap, kAudioTapPropertyUID, "get_tap_uid");
  const AudioObjectID aggregate =
      makeAggregate(options.aggregateName, options.aggregateUID, false, tapUID, false, tap);
  return MicrophonePair{tap, aggregate, false, {}};
}

std::optional<pid_t> otherHolder(const hal::Uuid& uuid) {
  // This process is passed over below, so a relay checking its own tap does not take itself for a
  // rival.
  const pid_t own = ::getpid();
  for (const AudioObjectID tap : findTaps(uuid)) {
    hal::TapDescription description;
    try {
      description = getTapDescription(tap);
    } catch (...) {
      continue;
    }
    if (description.exclusive) continue;  // made for capture, not by a relay
    for (const AudioObjectID process : description.processes) {
      const auto pid = readScalar<std::int32_t>(process, addr(kAudioProcessPropertyPID), 0);
      if (pid && *pid != own && alive(*pid)) return *pid;
    }
  }
  return std::nullopt;
}

HelperError heldByAnother() {
  return HelperError::osStatus("claim_identities", kAudioDevicePermissionsError);
}

PairCheck checkMicrophonePair(const Options& options, const hal::Uuid& uuid, hal::TapMuteBehavior mute) {
  PairCheck check;
  try {
    // Read first so that results without a tap still carry it: PairKeeper needs it to point a new
    // tap at this process.
    check.self = processObject(::getpid());
    ReadAhead ahead;
    readPairAhead(ahead);
    AudioObjectID unmuted = kAudioObjectUnknown;
    for (const AudioObjectID tap : findTaps(uuid)) {
      hal::TapDescription description;
      try {
        description = getTapDescription(tap);
      } catch (const HelperError& error) {
        // Removed since the list was read: it covers nothing.
        if (error.status() == kAudioHardwareBadObjectError) continue;
        // This reaches the outer catch and becomes `unanswered`, not `tapGone`, so a failed read
        // does not lead PairKeeper to remake the pair.
        throw;
      }
      // While this process has no audio object, every tap is skipped and the result is `tapGone`
      // or `heldByAnother`.
      if (check.self == kAudioObjectUnknown || !hal::tapCovers(description, check.self)) continue;
      // Anything but "unmuted" keeps the audio off the speakers as the host chose.
      if (description.muteBehavior == hal::TapMuteBehavior::unmuted &&
          mute != hal::TapMuteBehavior::unmuted) {
        // Only remembered: a later tap with the same UUID may both cover this process and mute it,
        // and that one wins.
        unmuted = tap;
        continue;
      }
      check.tap = tap;
      break;
    }
    if (check.tap == kAudioObjectUnknown) {
      // Another holder outranks a missing or unmuted tap, since PairKeeper remakes on those two
      // states and would take the pair from a live relay.
      if (otherHolder(uuid)) {
        check.state = PairState::heldByAnother;
      } else {
        check.state = unmuted != kAudioObjectUnknown ? PairState::tapUnmuted : PairState::tapGone;
        // For `tapGone` this is still kAudioObjectUnknown; for `tapUnmuted` it is the tap
        // PairKeeper mutes again in place.
        check.tap = unmuted;
      }
      return check;
    }
    const auto aggregate = findAggregate(options.aggregateUID);
    if (!aggregate) {
      // The covering tap stays in check.tap, though PairKeeper's answer to this state is to remake
      // both objects.
      check.state = PairState::aggregateGone;
      return check;
    }
    check.aggregate = *aggregate;
    check.state = PairState::intact;
  } catch (...) {
    // Fields filled before the throw keep their values, so callers must go by the state and not by
    // a non-zero ID.
    check.state = PairState::unanswered;
  }
  return check;
}

std::string pairStateText(PairState state) {
  switch (state) {
    case PairState::intact:
      return "intact";
    case PairState::tapGone:
      return "tap_gone";
    case PairState::tapUnmuted:
      return "tap_unmuted";
    case PairState::aggregateGone:
      return "aggregate_gone";
    case PairState::heldByAnother:
      return "held_by_another";
    case PairState::unanswered:
      return "no_answer";
  }
  return "no_answer";
}

}  // namespace tavrin
