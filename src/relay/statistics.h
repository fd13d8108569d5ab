#pragma once
// The statistics dictionary of the relay's "stats", "stdin_eof" and
// "stopped" lines.

#include "app/json.h"
#include "relay/relay_counters.h"
#include "relay/spsc_ring.h"

namespace tavrin {

// The ten statistics keys. Counters are loaded one after the other, so one
// dictionary need not be consistent to the sample. Any thread.
Json counters(const RelayCounters& counters, const SPSCRing& ring, bool engineRunning);

}  // namespace tavrin
