#pragma once
// Whether the engine's render thread allocates once it renders, on whatever
// audio system the process reaches: the render block arms the allocation
// counter on its thread on its first call, and may allocate on purpose so
// that a counter that misses allocations shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <thread>

#include "platform/audio_engine.h"
#include "support/allocation_counter.h"

namespace engine_test {

struct AllocationCase {
  const char* name;
  bool blockAllocates;  // a deliberate allocation the counter must see
};

inline void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.name; }

inline bool waitForCalls(const std::atomic<std::uint64_t>& calls, std::uint64_t target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls < target && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return calls >= target;
}

// Plays the default output device for `calls` render calls and checks the count.
inline void expectRenderAllocations(const AllocationCase& c, std::uint64_t calls = 30) {
  struct Seen {
    std::atomic<std::uint64_t> calls{0};
  };
  auto seen = std::make_shared<Seen>();
  static std::atomic<int*> sink{nullptr};
  const bool allocates = c.blockAllocates;
  auto engine = platform::AudioEngine::create();
  ASSERT_TRUE(engine->setSource(24000, [seen, allocates](bool* isSilence, std::uint64_t, std::uint32_t frames,
                                                         platform::AudioBufferList& output) {
    testsupport::countAllocationsOnThisThread(true);
    if (allocates) delete sink.exchange(new int(1));
    std::fill_n(static_cast<float*>(output.buffers[0].data), frames, 0.0F);
    *isSilence = true;
    seen->calls.fetch_add(1);
    return hal::OSStatus{0};
  }));

  const std::size_t before = static_cast<std::size_t>(testsupport::countedAllocations());
  platform::EngineError error;
  ASSERT_TRUE(engine->start(&error)) << error.description;
  ASSERT_TRUE(waitForCalls(seen->calls, calls));
  engine->stop();
  const std::size_t during = static_cast<std::size_t>(testsupport::countedAllocations()) - before;

  if (c.blockAllocates) {
    EXPECT_GE(during, seen->calls.load()) << "the counter misses allocations";
  } else {
    EXPECT_EQ(during, 0U) << "the render thread allocated after its first period";
  }
}

}  // namespace engine_test
