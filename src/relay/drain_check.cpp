/*
 * Times the ring's unbroken emptiness after input ends, with -1 meaning no wait is running.
 */
#include "relay/drain_check.h"

namespace tavrin {

bool DrainCheck::tick(double nowMs) {
  if (!counters_.isDraining()) return false;
  if (ring_.fill() >= 1) {
    drainedSinceMs_ = -1.0;
    return false;
  }
  if (drainedSinceMs_ < 0) {
    drainedSinceMs_ = nowMs;
    return false;
  }
  // First empty at 200 ms, a tick at 300 is still false and one at 320 is true.
  return nowMs - drainedSinceMs_ > kQuietMs;
}

}  // namespace tavrin
