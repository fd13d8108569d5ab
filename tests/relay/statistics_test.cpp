#include "relay/statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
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
  const std::vector<float> samples(9, 0.5f);
  ring->write(samples.data(), 9);

  const Json line = tavrin::counters(counters, *ring, true);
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
      EXPECT_TRUE(value.is_number_integer()) << key;
    }
  }
  EXPECT_EQ(tavrin::counters(counters, *ring, false)["engine_running"], false);
}

TEST(Statistics, AFullRingReportsItsCapacity) {
  auto ring = SPSCRing::create(8);
  RelayCounters counters;
  const std::vector<float> samples(20, 0.5f);
  ring->write(samples.data(), 20);
  EXPECT_EQ(tavrin::counters(counters, *ring, true)["ring_frames"], 8);
}

// Asked from a third thread while the two sides race, the ring's level is
// read head first, tail second, and can come out below 0; the line must
// still report a level between 0 and the capacity.
TEST(Statistics, RingFramesStayWithinTheCapacityWhileTheRingIsBusy) {
  auto ring = SPSCRing::create(64);
  RelayCounters counters;
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::vector<float> block(64, 0.5f);
    while (!stop) ring->write(block.data(), 64);
  });
  std::thread consumer([&] {
    std::vector<float> block(64);
    while (!stop) ring->read(block.data(), 64);
  });

  std::set<std::int64_t> outside;
  for (int i = 0; i < 200'000; ++i) {
    const std::int64_t frames = tavrin::counters(counters, *ring, true)["ring_frames"];
    if (frames < 0 || frames > 64) outside.insert(frames);
  }
  stop = true;
  producer.join();
  consumer.join();
  EXPECT_TRUE(outside.empty()) << *outside.begin();
}

}  // namespace
