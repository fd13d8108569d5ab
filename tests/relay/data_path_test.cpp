// The reader and the render callback on their own threads, as in a run:
// every sample that went in is either played, in order, or counted.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "relay/render_callback.h"
#include "relay/stdin_reader.h"
#include "support/pipe_ends.h"

namespace {

using tavrin::OutputGate;
using tavrin::RelayCounters;
using tavrin::RenderCallback;
using tavrin::RenderState;
using tavrin::SPSCRing;

TEST(DataPath, EverySampleIsPlayedInOrderOrCounted) {
  constexpr std::int64_t kSamples = 60'000;
  // Distinct and never 0: no chunk is silent, so every missing sample is a
  // drop, and the order played can be checked exactly.
  std::vector<std::int16_t> input(kSamples);
  for (std::int64_t i = 0; i < kSamples; ++i)
    input[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i < 30000 ? -(i + 1) : i - 29999);

  testsupport::PipeEnds ends = testsupport::makePipe();
  auto ring = SPSCRing::create(4096);
  RelayCounters counters;
  RenderState state;
  std::atomic<bool> ended{false};
  std::thread reader = tavrin::startReaderThread(std::make_unique<tavrin::StdinReader>(
      ends.read.get(), *ring, counters, 1 << 20, [&ended] { ended = true; }));

  std::thread writer([&input, &ends] {
    std::minstd_rand random(3);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    const std::size_t size = input.size() * sizeof(std::int16_t);
    std::size_t at = 0;
    while (at < size) {
      const ssize_t n =
          ::write(ends.write.get(), bytes + at, std::min<std::size_t>(1 + random() % 5000, size - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
      if (random() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ends.write.reset();
  });

  // The render thread: 256-frame periods, keeping only what came from the ring.
  std::vector<float> played;
  std::thread render([&] {
    OutputGate gate;
    gate.open();
    const RenderCallback callback(state, *ring, 512, counters, gate);
    std::vector<float> out(256);
    platform::AudioBuffer buffer{1, 256 * 4, out.data()};
    platform::AudioBufferList list{1, &buffer};
    for (;;) {
      const bool finished = ended && ring->fill() == 0;
      const std::int64_t before = counters.framesOut.load();
      bool silence = false;
      callback(&silence, 0, 256, list);
      const std::int64_t k = counters.framesOut.load() - before;
      played.insert(played.end(), out.begin(), out.begin() + k);
      if (finished) break;
      std::this_thread::yield();
    }
  });

  writer.join();
  reader.join();
  render.join();

  EXPECT_EQ(counters.framesIn.load(), kSamples);
  EXPECT_EQ(counters.driftDrops.load(), 0);
  EXPECT_EQ(counters.framesOut.load(), static_cast<std::int64_t>(played.size()));
  EXPECT_EQ(counters.framesIn.load(), counters.framesOut.load() + counters.drops.load());
  EXPECT_LE(counters.ringMax.load(), ring->capacity());

  // What was played is the input with only the dropped samples missing.
  std::size_t at = 0;
  for (const float sample : played) {
    while (at < input.size() && static_cast<float>(input[at]) / 32768.0f != sample) ++at;
    ASSERT_LT(at, input.size()) << "played a sample out of order";
    ++at;
  }
}

}  // namespace
