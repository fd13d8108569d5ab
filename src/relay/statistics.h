#pragma once
// The statistics dictionary of the relay's "stats", "stdin_eof" and
// "stopped" lines.

#include <cstdint>

#include "app/json.h"
#include "relay/relay_counters.h"
#include "relay/spsc_ring.h"

namespace tavrin {

// The ten statistics keys. Counters are loaded one after the other, so one
// dictionary need not be consistent to the sample. Any thread.
Json counters(const RelayCounters& counters, const SPSCRing& ring, bool engineRunning);

// The same from a fill snapshot. Taken on a third thread, the snapshot can
// come out below 0 (the consumer passed the head that was loaded first), so
// "ring_frames" is held within 0..capacity.
Json counters(const RelayCounters& counters, std::int64_t ringFill, std::int64_t ringCapacity,
              bool engineRunning);

}  // namespace tavrin
