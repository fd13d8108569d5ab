// Proves the render path allocates nothing: every allocation the render
// thread makes while it is armed is counted.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "relay/render_callback.h"
#include "support/allocation_counter.h"

namespace {

using tavrin::OutputGate;
using tavrin::RelayCounters;
using tavrin::RenderCallback;
using tavrin::RenderState;
using tavrin::SPSCRing;
using testsupport::allocationsIn;
using testsupport::countedAllocations;

// Keeps the compiler from eliding an allocation whose result is unused.
void* volatile gSink = nullptr;

TEST(AllocationInterceptor, CatchesNewAndMallocOnTheArmedThreadOnly) {
  ASSERT_TRUE(testsupport::mallocIsWatched());
  EXPECT_GE(allocationsIn([] {
              gSink = new int(1);
              delete static_cast<int*>(gSink);
            }),
            1);
  EXPECT_GE(allocationsIn([] {
              std::vector<float> grown;
              grown.resize(1000);
              gSink = grown.data();
            }),
            1);
  EXPECT_GE(allocationsIn([] {
              gSink = std::malloc(64);
              std::free(gSink);
            }),
            1);
  EXPECT_GE(allocationsIn([] {
              gSink = std::calloc(8, 8);
              std::free(gSink);
            }),
            1);
  EXPECT_GE(allocationsIn([] {
              std::string text(100, 'x');
              gSink = text.data();
            }),
            1);

  // Allocations on other threads meanwhile do not count.
  const std::int64_t before = countedAllocations();
  std::vector<std::unique_ptr<int>> elsewhere;
  for (int i = 0; i < 100; ++i) elsewhere.push_back(std::make_unique<int>(i));
  EXPECT_EQ(countedAllocations(), before);
}

// Every branch of the callback: silent while priming, playing, underrun,
// playing out after the end of input, several output buffers, and reading
// across the ring's wrap.
TEST(RenderCallback, AllocatesNothing) {
  auto ring = SPSCRing::create(4096);
  ASSERT_NE(ring, nullptr);
  RelayCounters counters;
  RenderState state;
  OutputGate gate;
  gate.open();
  const platform::RenderBlock block = RenderCallback(state, *ring, 1000, counters, gate);

  std::vector<float> input(3000, 0.5f);
  std::vector<float> left(512);
  std::vector<float> right(512);
  platform::AudioBuffer buffers[]{{1, 512 * 4, left.data()}, {1, 512 * 4, right.data()}};
  platform::AudioBufferList list{2, buffers};

  const std::int64_t allocations = allocationsIn([&] {
    bool silence = false;
    for (int round = 0; round < 20; ++round) {
      ring->write(input.data(), 600);
      for (int call = 0; call < 3; ++call) block(&silence, 0, 512, list);
    }
    counters.startDraining();
    ring->write(input.data(), 700);
    for (int call = 0; call < 4; ++call) block(&silence, 0, 512, list);
  });
  EXPECT_EQ(allocations, 0);
  // The run above really went through priming, playing and underruns.
  EXPECT_GT(counters.framesOut.load(), 10'000);
  EXPECT_GT(counters.dry.load(), 0);
}

}  // namespace
