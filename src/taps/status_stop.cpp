/*
 * Reports which aggregates and taps carry the given identities, and removes them on a stop. The
 * report takes no lock of its own; the stop builds it while still holding the identities' locks,
 * so it shows the state its own removal left and not a pair that a waiting run creates next.
 */
#include "app/helper_error.h"
#include "app/json_line.h"
#include "coreaudio/lookup.h"
#include "taps/identity_lock.h"
#include "taps/tap_building.h"
#include "taps/tap_commands.h"

namespace tavrin {

Json statusDict(const Options& options) {
  const hal::Uuid uuid = tapUUID(options);
  const std::vector<AudioObjectID> devices = findAggregates(options.aggregateUID);
  const std::vector<AudioObjectID> taps = findTaps(uuid);

  Json status = Json::object();
  status["aggregateExists"] = !devices.empty();
  status["tapExists"] = !taps.empty();
  status["aggregateCount"] = devices.size();
  status["tapCount"] = taps.size();
  status["aggregateUID"] = options.aggregateUID;
  status["tapUUID"] = uuid.text();

  if (!devices.empty()) {
    // With duplicates the details describe the first one found, while the counts above cover them
    // all.
    status["aggregateDeviceID"] = devices.front();
    if (const auto rate = nominalRate(devices.front())) status["aggregateNominalRate"] = *rate;
  }
  if (!taps.empty()) {
    status["tapObjectID"] = taps.front();
    try {
      const TapFormat format = tapFormat(taps.front());
      status["sample_rate"] = format.rate;
      status["channels"] = format.channels;
    } catch (const HelperError&) {
      // A format that cannot be read only leaves its keys out of the report.
    }
  }
  return status;
}

void cmdStop(const Options& options) {
  const hal::Uuid uuid = tapUUID(options);
  Json status;
  {
    const IdentityLock lock(options.aggregateUID, uuid);
    // Throws when a removal failed, and then no status is written.
    destroyIfExists(options.aggregateUID, uuid);
    status = statusDict(options);
  }
  // Written after the release, as start-system's result is.
  emit(status);
}

}  // namespace tavrin
