/*
 * Runs DrainCheck through scripted ticks and compares its two answers, whether to finish and since
 * when the ring has been empty, with a table. Each scenario gets its own ring and counters, so no
 * wait carries over. Within a scenario the order matters: the draining flag and the ring's level
 * are set before the tick that must see them.
 */
#include "relay/drain_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tavrin::DrainCheck;
using tavrin::RelayCounters;
using tavrin::SPSCRing;

struct Tick {
  double nowMs;
  bool draining;
  std::int64_t fill;  // the ring's level at this tick
  bool finish;
  // Expected start of the empty wait after this tick, or -1 while no wait is running.
  double drainedSinceMs;
};

struct Scenario {
  std::string name;
  std::vector<Tick> ticks;
};

TEST(DrainCheck, FinishesOnceTheRingHasStayedEmptyForMoreThan100Ms) {
  // The wait must exceed 100 ms, not reach it: empty since 20, the tick at 120 gives exactly 100
  // and goes on, the one at 140 gives 120 and finishes.
  const std::vector<Scenario> scenarios{
      {"input still open: an empty ring is no reason to stop",
       {{0, false, 0, false, -1}, {20, false, 0, false, -1}, {200, false, 0, false, -1}}},
      {"empty from the first tick after the end: the sixth tick past 100 ms finishes",
       {{20, true, 0, false, 20},
        {40, true, 0, false, 20},
        {60, true, 0, false, 20},
        {80, true, 0, false, 20},
        {100, true, 0, false, 20},
        {120, true, 0, false, 20},
        {140, true, 0, true, 20}}},
      {"exactly 100 ms is not enough",
       {{0, true, 0, false, 0}, {100, true, 0, false, 0}, {100.01, true, 0, true, 0}}},
      {"samples still in the ring hold the wait off",
       {{20, true, 300, false, -1},
        {40, true, 1, false, -1},
        {60, true, 0, false, 60},
        {161, true, 0, true, 60}}},
      {"samples coming back start the wait over",
       {{0, true, 0, false, 0},
        {80, true, 0, false, 0},
        {100, true, 5, false, -1},
        {120, true, 0, false, 120},
        {200, true, 0, false, 120},
        {221, true, 0, true, 120}}},
  };
  for (const Scenario& scenario : scenarios) {
    auto ring = SPSCRing::create(1024);
    RelayCounters counters;
    DrainCheck check(counters, *ring);
    std::vector<float> scratch(1024, 0.5f);
    for (const Tick& tick : scenario.ticks) {
      const std::string where = scenario.name + " at " + std::to_string(tick.nowMs);
      if (tick.draining) counters.startDraining();
      // Bring the ring to the tick's level.
      ring->read(scratch.data(), ring->fill());
      // The read above emptied the ring, so this write alone sets the level.
      ring->write(scratch.data(), tick.fill);
      EXPECT_EQ(check.tick(tick.nowMs), tick.finish) << where;
      EXPECT_EQ(check.drainedSinceMs(), tick.drainedSinceMs) << where;
    }
  }
}

}  // namespace
