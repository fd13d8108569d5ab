/*
 * Changes a live tap in place, without removing and creating it again. Each change reads the tap's
 * description, edits that copy, writes it back whole and reads it once more, because a write that
 * reports success is not taken as proof that the values were kept. The two commands here find the
 * tap by its UUID and report the state before and after, with the time the write took; neither
 * takes the identities' locks.
 */
#include <set>

#include "app/helper_error.h"
#include "app/json_line.h"
#include "coreaudio/properties.h"
#include "platform/audio_system.h"
#include "platform/clock.h"
#include "taps/tap_building.h"
#include "taps/tap_commands.h"

namespace tavrin {

namespace {

// Unlike findTap, treats a missing tap as an error, so callers can use the object at once.
AudioObjectID requireTap(const hal::Uuid& uuid) {
  if (const auto tap = findTap(uuid)) return *tap;
  throw HelperError::osStatus("find_tap", kAudioHardwareBadObjectError);
}

std::int64_t rawMute(const hal::TapDescription& description) {
  return static_cast<std::int64_t>(description.muteBehavior);
}

// Writes the changed description and returns how long the change and the write took.
double writeDescription(AudioObjectID tap, hal::TapDescription& description, const auto& change) {
  // The clock stops before the status is checked, so neither the check nor the later read-back is
  // counted. The change is made in the caller's own description, which holds the new values
  // afterwards.
  const std::uint64_t start = platform::monotonicNs();
  change(description);
  const OSStatus status = platform::setTapDescription(tap, description);
  const std::uint64_t end = platform::monotonicNs();
  if (status != 0) throw classify("set_tap_description", status);
  return platform::roundedMs(end - start);
}

}  // namespace

TapRetarget setTapProcesses(AudioObjectID tap, const std::vector<AudioObjectID>& processes,
                            std::optional<hal::TapMuteBehavior> mute, const TapShape& shape) {
  // Starting from the current description keeps the fields that are not changed, such as the name
  // and the UUID, in the write.
  hal::TapDescription description = getTapDescription(tap);
  TapRetarget result;
  result.before = static_cast<std::int64_t>(description.processes.size());
  // An exclusive tap with no list covers every process; a non-exclusive one would cover none.
  const bool exclusiveAfter = shape.exclusive.value_or(description.exclusive);
  // Judged by the state after the write: an exclusive tap that shape turns non-exclusive needs at
  // least one process, although it may have had an empty list until now. Throwing here leaves the
  // tap untouched.
  if (!exclusiveAfter && processes.empty()) throw HelperError::noProcess({});

  result.ms = writeDescription(tap, description, [&](hal::TapDescription& d) {
    d.processes = processes;
    if (mute) d.muteBehavior = *mute;
    if (shape.exclusive) d.exclusive = *shape.exclusive;
    if (shape.mono) d.mono = *shape.mono;
  });

  const hal::TapDescription readBack = getTapDescription(tap);
  // Compared as sets, since order and repeats do not matter: a request for {7, 7, 9} matches a
  // read-back of {9, 7}.
  const std::set<AudioObjectID> wanted(processes.begin(), processes.end());
  const std::set<AudioObjectID> kept(readBack.processes.begin(), readBack.processes.end());
  // Status 0, because no system call failed; the operation name tells which value did not stick.
  if (wanted != kept) throw HelperError::osStatus("tap_processes_readback", 0);
  if (mute && readBack.muteBehavior != *mute) throw HelperError::osStatus("tap_mute_readback", 0);
  if ((shape.exclusive && readBack.exclusive != *shape.exclusive) ||
      (shape.mono && readBack.mono != *shape.mono)) {
    throw HelperError::osStatus("tap_shape_readback", 0);
  }
  // Counts what the tap reports, which can be fewer than were passed when the request held
  // repeats.
  result.after = static_cast<std::int64_t>(readBack.processes.size());
  return result;
}

void cmdTapMute(const Options& options) {
  if (!options.muteGiven || options.mute == "muted") {
    throw HelperError::badArgs("tap-mute needs --mute unmuted|muted-when-tapped");
  }
  const hal::Uuid uuid = tapUUID(options);
  const AudioObjectID tap = requireTap(uuid);

  bool settable = false;
  // Only reported, not acted on: the write below is tried either way, and a failed query shows as
  // not settable.
  const bool settableKnown =
      platform::isPropertySettable(tap, addr(kAudioTapPropertyDescription), &settable) == 0;

  hal::TapDescription description = getTapDescription(tap);
  // Must be saved before the write, which alters this same description.
  const std::int64_t before = rawMute(description);
  const hal::TapMuteBehavior wanted = muteBehavior(options.mute);
  const double ms =
      writeDescription(tap, description, [&](hal::TapDescription& d) { d.muteBehavior = wanted; });

  const hal::TapDescription readBack = getTapDescription(tap);
  if (readBack.muteBehavior != wanted) throw HelperError::osStatus("tap_mute_readback", 0);

  Json result = Json::object();
  result["settable"] = settableKnown && settable;
  result["before"] = before;
  result["after"] = rawMute(readBack);
  result["ms"] = ms;
  result["mute"] = options.mute;
  result["tapUUID"] = uuid.text();
  emit(result);
}

void cmdTapProcesses(const Options& options) {
  const hal::Uuid uuid = tapUUID(options);
  const AudioObjectID tap = requireTap(uuid);
  const ResolvedPids resolved = resolvePids(options.pids);
  // No mute and no shape are passed, so both stay as they are. If no PID resolves, an exclusive
  // tap gets an empty list, while a non-exclusive one fails with noProcess.
  const TapRetarget retarget = setTapProcesses(tap, resolved.tapped, std::nullopt);

  Json result = Json::object();
  result["tapUUID"] = uuid.text();
  result["before"] = retarget.before;
  result["after"] = retarget.after;
  result["ms"] = retarget.ms;
  result["droppedPIDs"] = resolved.dropped;
  result["tappedProcessObjectIDs"] = resolved.tapped;
  emit(result);
}

}  // namespace tavrin
