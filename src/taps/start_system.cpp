#include "app/helper_error.h"
#include "app/json_line.h"
#include "coreaudio/properties.h"
#include "platform/audio_system.h"
#include "taps/identity_lock.h"
#include "taps/tap_building.h"
#include "taps/tap_commands.h"

namespace tavrin {

namespace {

// The pair made and its result, under the identities' lock.
Json startUnderLock(const Options& options, const hal::Uuid& uuid) {
  const IdentityLock lock(options.aggregateUID, uuid);
  destroyIfExists(options.aggregateUID, uuid);

  const ResolvedPids resolved = resolvePids(options.pids);
  if (!options.exclusive && resolved.tapped.empty()) throw HelperError::noProcess(options.pids);

  const AudioObjectID tap = makeTap(uuid, options.aggregateName + " Tap", resolved.tapped, options.exclusive,
                                    options.isPrivate, muteBehavior(options.mute));
  std::string tapUID;
  try {
    tapUID = getString(tap, kAudioTapPropertyUID, "get_tap_uid");
  } catch (...) {
    platform::destroyProcessTap(tap);
    throw;
  }
  const AudioObjectID aggregate = makeAggregate(options.aggregateName, options.aggregateUID,
                                                options.isPrivate, tapUID, options.autostart, tap);
  // From here the pair stays even when a read fails: the next start-system or a
  // stop with the same identities finds and removes it.
  const TapFormat format = tapFormat(tap);

  Json result = Json::object();
  result["aggregateUID"] = options.aggregateUID;
  result["tapUUID"] = tapUID;
  result["aggregateDeviceID"] = aggregate;
  result["tapObjectID"] = tap;
  result["tappedProcessObjectIDs"] = resolved.tapped;
  result["droppedPIDs"] = resolved.dropped;
  result["sample_rate"] = format.rate;
  result["channels"] = format.channels;
  result["mute"] = options.mute;
  result["private"] = options.isPrivate ? 1 : 0;
  result["exclusive"] = options.exclusive;
  result["autostart"] = options.autostart ? 1 : 0;
  if (const auto rate = nominalRate(aggregate)) result["aggregateNominalRate"] = *rate;
  return result;
}

}  // namespace

void cmdStartSystem(const Options& options) {
  const hal::Uuid uuid = tapUUID(options);
  // Written once the lock is released: a host that does not read its pipe
  // must not hold every other run on these identities.
  emit(startUnderLock(options, uuid));
}

}  // namespace tavrin
