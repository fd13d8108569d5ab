/*
 * Checks the ring's capacity rule, its block reads and writes, and the passing of samples between
 * two threads. Tests mostly write ramps, whose values reveal their position, and compare them with
 * what comes out. The head and tail are running totals of samples written and read, and the fill
 * is their difference, so positions are checked along with the data. The last tests run a producer
 * against a consumer and, in debug builds, check that each side keeps to its thread.
 */
#include "relay/spsc_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

// A refused allocation must come back as null under the sanitizers too, not
// abort the run: that is the behaviour under test.
extern "C" const char* __asan_default_options();
extern "C" const char* __tsan_default_options();
// The sanitizer runtime finds these functions by name, so they need C linkage and must stay
// outside the namespaces.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using tavrin::SPSCRing;

// Throws instead of returning null, so tests can dereference the result and a refused ring fails
// only the test that asked for it.
std::unique_ptr<SPSCRing> ringOf(std::int64_t minFrames) {
  auto ring = SPSCRing::create(minFrames);
  if (!ring) throw std::runtime_error("ring refused");
  return ring;
}

// A count of 0 or below gives an empty vector.
std::vector<float> ramp(std::int64_t from, std::int64_t count) {
  std::vector<float> values;
  for (std::int64_t i = 0; i < count; ++i) values.push_back(static_cast<float>(from + i));
  return values;
}

TEST(SPSCRing, CapacityIsTheSmallestPowerOfTwoAtLeastTheRequest) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
      {std::numeric_limits<std::int64_t>::min(), 1},
      {-5, 1},
      {0, 1},
      {1, 1},
      {2, 2},
      {3, 4},
      {48000, 65536},
      {65536, 65536},
      {65537, 131072},
  };
  // The computed capacity and that of a ring really created must agree, so both are checked for
  // each request.
  for (const auto& [request, capacity] : cases) {
    EXPECT_EQ(SPSCRing::capacityFor(request), capacity) << request;
    EXPECT_EQ(ringOf(request)->capacity(), capacity) << request;
  }
  // Only the calculation is checked at the limit, since a ring of that size cannot get its
  // storage.
  EXPECT_EQ(SPSCRing::capacityFor(SPSCRing::kMaxCapacity), SPSCRing::kMaxCapacity);
}

TEST(SPSCRing, RefusesCapacitiesFrom2To61AndStorageItCannotHave) {
  // The first value is one past the limit, where rounding up would already give 2^61.
  for (const std::int64_t request :
       {SPSCRing::kMaxCapacity + 1, std::int64_t{1} << 61, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_FALSE(SPSCRing::capacityFor(request)) << request;
    EXPECT_EQ(SPSCRing::create(request), nullptr) << request;
  }
  // 2^60 samples is an accepted capacity but 4 EiB of storage: no machine has it.
  EXPECT_EQ(SPSCRing::create(SPSCRing::kMaxCapacity), nullptr);
}

TEST(SPSCRing, NewRingIsEmptyAndReadLeavesTheDestinationAlone) {
  auto ring = ringOf(8);
  EXPECT_EQ(ring->fill(), 0);
  std::vector<float> out(4, 7.0f);
  EXPECT_EQ(ring->read(out.data(), 4), 0);
  EXPECT_EQ(out, std::vector<float>(4, 7.0f));
}

TEST(SPSCRing, StoresOnlyWhatFitsAndNeverOverwritesUnreadSamples) {
  auto ring = ringOf(8);
  const std::vector<float> in = ramp(1, 10);
  // The return value is the number stored: of 1 to 10 the first eight stay, and 9 and 10 are left
  // to the caller.
  EXPECT_EQ(ring->write(in.data(), 10), 8);
  EXPECT_EQ(ring->fill(), 8);
  const std::vector<float> more = ramp(100, 3);
  EXPECT_EQ(ring->write(more.data(), 3), 0);

  std::vector<float> out(8);
  ASSERT_EQ(ring->read(out.data(), 8), 8);
  EXPECT_EQ(out, ramp(1, 8));
}

TEST(SPSCRing, WriteAndReadWrapAroundTheEndInTwoBlocks) {
  auto ring = ringOf(8);
  std::vector<float> scratch(8);
  const std::vector<float> first = ramp(0, 6);
  ASSERT_EQ(ring->write(first.data(), 6), 6);
  ASSERT_EQ(ring->read(scratch.data(), 4), 4);
  // Six written and four read leave two samples and six free slots, so the five written next all
  // fit.
  ASSERT_EQ(ring->head(), 6);
  ASSERT_EQ(ring->tail(), 4);

  // Two go to slots 6 and 7, three to slots 0 to 2.
  const std::vector<float> wrapped = ramp(100, 5);
  EXPECT_EQ(ring->write(wrapped.data(), 5), 5);
  EXPECT_EQ(ring->fill(), 7);

  std::vector<float> out(8, -1.0f);
  // Asks for one more than the seven available. They come from slots 4 to 7 and then 0 to 2, and
  // the last element of out keeps its -1.
  EXPECT_EQ(ring->read(out.data(), 8), 7);
  EXPECT_EQ(out, (std::vector<float>{4, 5, 100, 101, 102, 103, 104, -1.0f}));
  EXPECT_EQ(ring->fill(), 0);
}

TEST(SPSCRing, CountsOfZeroOrBelowChangeNothing) {
  auto ring = ringOf(8);
  const std::vector<float> in = ramp(1, 3);
  ASSERT_EQ(ring->write(in.data(), 3), 3);
  std::vector<float> out(3, 9.0f);
  // A negative count must be turned away as well, or it would move a position backwards.
  for (const std::int64_t count : {std::int64_t{0}, std::int64_t{-1}}) {
    EXPECT_EQ(ring->write(in.data(), count), 0);
    EXPECT_EQ(ring->read(out.data(), count), 0);
  }
  EXPECT_EQ(ring->head(), 3);
  EXPECT_EQ(ring->tail(), 0);
  EXPECT_EQ(out, std::vector<float>(3, 9.0f));
}

TEST(SPSCRing, PositionsKeepCountingPastTheCapacity) {
  auto ring = ringOf(8);
  std::vector<float> out(3);
  std::int64_t next = 0;
  std::int64_t expected = 0;
  // Each round stores three and takes two, so the backlog grows by one. Six rounds bring the head
  // to 18; the seventh stores the last two, which fills all eight slots before its read and leaves
  // six.
  while (next < 20) {
    const std::vector<float> in = ramp(next, 3);
    next += ring->write(in.data(), std::min<std::int64_t>(3, 20 - next));
    const std::int64_t got = ring->read(out.data(), 2);
    for (std::int64_t i = 0; i < got; ++i)
      EXPECT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(expected++));
    EXPECT_EQ(ring->fill(), ring->head() - ring->tail());
  }
  // The six samples left come out as three and three, and the read that returns 0 ends the loop.
  while (const std::int64_t got = ring->read(out.data(), 3)) {
    for (std::int64_t i = 0; i < got; ++i)
      EXPECT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(expected++));
  }
  EXPECT_EQ(ring->head(), 20);
  EXPECT_EQ(ring->tail(), 20);
  EXPECT_EQ(ring->fill(), 0);
}

TEST(SPSCRing, CapacityOneHoldsOneSample) {
  auto ring = ringOf(0);
  const std::vector<float> in{0.5f, 0.25f};
  EXPECT_EQ(ring->write(in.data(), 2), 1);
  float out = 0;
  // One float is enough room although two are asked for, because this ring never holds more than
  // one sample.
  EXPECT_EQ(ring->read(&out, 2), 1);
  EXPECT_EQ(out, 0.5f);
  EXPECT_EQ(ring->write(in.data() + 1, 1), 1);
  EXPECT_EQ(ring->read(&out, 1), 1);
  EXPECT_EQ(out, 0.25f);
}

// A producer and a consumer on two threads with random block sizes: every
// sample arrives once, in order, and the fill stays within 0..capacity.
// Under the thread sanitizer this also checks the orderings publish the samples.
TEST(SPSCRing, TwoThreadsPassEverySampleInOrder) {
  constexpr std::int64_t kTotal = 400'000;
  // Blocks of up to 100 samples against 64 slots force partial writes, and the two sides can meet
  // a full or an empty ring.
  auto ring = ringOf(64);
  std::thread producer([&ring] {
    // The fixed seeds repeat the block sizes on every run; only the interleaving of the threads
    // varies.
    std::minstd_rand random(1);
    std::vector<float> block(100);
    std::int64_t next = 0;
    while (next < kTotal) {
      const std::int64_t want =
          std::min<std::int64_t>(1 + static_cast<std::int64_t>(random() % 100), kTotal - next);
      // Values stay below 2^24, where floats are exact.
      for (std::int64_t i = 0; i < want; ++i)
        block[static_cast<std::size_t>(i)] = static_cast<float>((next + i) % (1 << 24));
      const std::int64_t stored = ring->write(block.data(), want);
      // Advances by what was stored, not by what was offered, so the next block is built again
      // from the first sample that did not fit.
      next += stored;
      if (stored == 0) std::this_thread::yield();
    }
  });

  std::minstd_rand random(2);
  std::vector<float> block(100);
  std::int64_t expected = 0;
  // Errors are counted and checked after the join. Leaving the test early would destroy a thread
  // that is still joinable, which terminates the program.
  std::int64_t mismatches = 0;
  std::int64_t badFill = 0;
  while (expected < kTotal) {
    const std::int64_t got = ring->read(block.data(), 1 + static_cast<std::int64_t>(random() % 100));
    for (std::int64_t i = 0; i < got; ++i) {
      if (block[static_cast<std::size_t>(i)] != static_cast<float>((expected + i) % (1 << 24))) ++mismatches;
    }
    // Must follow the comparison, which uses expected as the position of the block's first sample.
    expected += got;
    const std::int64_t fill = ring->fill();
    if (fill < 0 || fill > ring->capacity()) ++badFill;
    if (got == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(badFill, 0);
  EXPECT_EQ(ring->head(), kTotal);
  EXPECT_EQ(ring->tail(), kTotal);
}

// Debug builds hold each side to its thread: a second producer or consumer
// aborts, and a consumer whose thread has ended hands its side over.
TEST(SPSCRingDeathTest, EachSideKeepsToOneThreadInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled in debug builds only";
#else
  // The threadsafe style runs the test program afresh for the child instead of carrying on from a
  // bare fork, which matters because these statements start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ring = ringOf(64);
  float sample = 1;
  // The first write and the first read tie both sides to this thread, which is what makes the
  // calls from other threads below abort.
  ring->write(&sample, 1);
  ring->read(&sample, 1);
  // The abort happens in a child process, so the ring in this process keeps its owners and its
  // contents.
  EXPECT_DEATH(std::thread([&] { ring->write(&sample, 1); }).join(), "does not hold this role");
  EXPECT_DEATH(std::thread([&] { ring->read(&sample, 1); }).join(), "does not hold this role");
  ring->consumerThreadEnded();
  std::thread([&] { ring->read(&sample, 1); }).join();
  // Comes after the join, since the side may be handed over only once the thread that held it has
  // finished.
  ring->consumerThreadEnded();
  EXPECT_EQ(ring->read(&sample, 1), 0) << "the side is back with this thread";
#endif
}

}  // namespace
