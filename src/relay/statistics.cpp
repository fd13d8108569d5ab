/*
 * Turns the relay's counters and the ring's level into one JSON object. The overload given a ring
 * takes its fill and capacity and passes them to the other, which builds the object, so both yield
 * the same keys.
 */
#include "relay/statistics.h"

#include <algorithm>

namespace tavrin {

Json counters(const RelayCounters& counters, const SPSCRing& ring, bool engineRunning) {
  // Qualified because the parameter hides the function's name.
  return tavrin::counters(counters, ring.fill(), ring.capacity(), engineRunning);
}

Json counters(const RelayCounters& counters, std::int64_t ringFill, std::int64_t ringCapacity,
              bool engineRunning) {
  const std::int64_t ringFrames = std::clamp<std::int64_t>(ringFill, 0, ringCapacity);
  return Json{
      {"frames_in", RelayCounters::load(counters.framesIn)},
      {"frames_out", RelayCounters::load(counters.framesOut)},
      {"dry", RelayCounters::load(counters.dry)},
      {"dry_frames", RelayCounters::load(counters.dryFrames)},
      {"drops", RelayCounters::load(counters.drops)},
      {"drift_drops", RelayCounters::load(counters.driftDrops)},
      {"ring_frames", ringFrames},
      {"ring_max", RelayCounters::load(counters.ringMax)},
      {"lock_miss", 0},
      {"engine_running", engineRunning},
  };
}

}  // namespace tavrin
