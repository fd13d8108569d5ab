/*
 * Checks the statistics object made from the counters and the ring's level. The first test gives
 * each counter it sets a different number, so two swapped keys would show. The others look at the
 * reported ring level, first through a real full ring and then through the form that takes a fill
 * and a capacity directly, since a ring at rest cannot show a level out of range.
 */
#include "relay/statistics.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using tavrin::Json;
using tavrin::RelayCounters;
using tavrin::SPSCRing;

TEST(Statistics, HasExactlyTheTenKeysWithTheCountersValues) {
  auto ring = SPSCRing::create(16);
  RelayCounters counters;
  counters.framesIn = 1;
  counters.framesOut = 2;
  counters.dry = 3;
  counters.dryFrames = 4;
  counters.drops = 5;
  counters.driftDrops = 6;
  counters.ringMax = 7;
  // Nine matches none of the counters, so ring_frames can only have come from the ring.
  const std::vector<float> samples(9, 0.5f);
  ring->write(samples.data(), 9);

  const Json line = tavrin::counters(counters, *ring, true);
  // Comparing the whole object also catches a missing or an extra key.
  EXPECT_EQ(line, (Json{{"frames_in", 1},
                        {"frames_out", 2},
                        {"dry", 3},
                        {"dry_frames", 4},
                        {"drops", 5},
                        {"drift_drops", 6},
                        {"ring_frames", 9},
                        {"ring_max", 7},
                        {"lock_miss", 0},
                        {"engine_running", true}}));
  for (const auto& [key, value] : line.items()) {
    if (key != "engine_running") {
      // An equality check can accept 1.0 for 1, so the integer type is checked separately.
      EXPECT_TRUE(value.is_number_integer()) << key;
    }
  }
  EXPECT_EQ(tavrin::counters(counters, *ring, false)["engine_running"], false);
}

TEST(Statistics, AFullRingReportsItsCapacity) {
  auto ring = SPSCRing::create(8);
  RelayCounters counters;
  const std::vector<float> samples(20, 0.5f);
  // Only 8 of the 20 samples are stored.
  ring->write(samples.data(), 20);
  EXPECT_EQ(tavrin::counters(counters, *ring, true)["ring_frames"], 8);
}

// A fill snapshot taken on a third thread can be below 0 (the consumer passed
// the head loaded first); the line still reports a level within the ring.
TEST(Statistics, RingFramesAreHeldWithinTheCapacity) {
  RelayCounters counters;
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases{{-64, 0}, {-1, 0},  {0, 0},  {1, 1},
                                                                 {63, 63}, {64, 64}, {65, 64}};
  for (const auto& [fill, reported] : cases) {
    EXPECT_EQ(tavrin::counters(counters, fill, 64, true)["ring_frames"], reported) << fill;
  }
}

}  // namespace
