#pragma once
// Decides when a relay whose input has ended has played out: the ring must
// be found empty at every tick for more than 100 ms. A tick that finds
// samples again starts the wait over.
//
// Main queue only (ticked by the 20 ms drain timer).

#include <cstdint>

#include "relay/relay_counters.h"
#include "relay/spsc_ring.h"

namespace tavrin {

class DrainCheck {
 public:
  static constexpr double kQuietMs = 100.0;

  DrainCheck(const RelayCounters& counters, const SPSCRing& ring) : counters_(counters), ring_(ring) {}

  // nowMs: milliseconds since the run started. True when the relay is to
  // finish with "eof".
  bool tick(double nowMs);

  // When the ring was first seen empty after the end of input; -1 while not.
  double drainedSinceMs() const { return drainedSinceMs_; }

 private:
  const RelayCounters& counters_;
  const SPSCRing& ring_;
  double drainedSinceMs_ = -1.0;
};

}  // namespace tavrin
