#include "relay/statistics.h"

#include <algorithm>

namespace tavrin {

Json counters(const RelayCounters& counters, const SPSCRing& ring, bool engineRunning) {
  // Seen from this (third) thread the fill can come out negative: the
  // consumer may pass the head that was loaded first.
  const std::int64_t ringFrames = std::clamp<std::int64_t>(ring.fill(), 0, ring.capacity());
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
