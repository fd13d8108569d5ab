// The shared period block between a server's real-time thread and a player:
// what is handed over, what a missed cycle costs, and what a hostile peer
// can and cannot make either side do.
#include "server/protocol/shared_periods.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using namespace audio_server::wire;  // NOLINT(google-build-using-namespace)

constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kSlot = 512;

posix::UniqueFd duplicate(int fd) { return posix::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// The client's view of a block the server made, as it would get it over the socket.
std::unique_ptr<SharedPeriods> clientOf(const SharedPeriods& server) {
  return SharedPeriods::adopt(duplicate(server.memoryFd()), duplicate(server.wakeupFd()));
}

std::uint64_t wakeups(const SharedPeriods& block) {
  std::uint64_t count = 0;
  return ::read(block.wakeupFd(), &count, sizeof count) == sizeof count ? count : 0;
}

// The client renders `value` into every sample the request asks for.
void answer(PeriodWriter& writer, float value) {
  const auto request = writer.pending();
  ASSERT_TRUE(request);
  std::fill_n(writer.slot(*request), std::size_t{request->frames} * kChannels, value);
  writer.publish(*request);
}

TEST(SharedPeriods, EachCycleTakesWhatWasRenderedForTheRequestBefore) {
  auto server = SharedPeriods::create(kChannels, kSlot);
  ASSERT_TRUE(server);
  auto client = clientOf(*server);
  ASSERT_TRUE(client);
  PeriodReader reader(*server);
  PeriodWriter writer(*client);
  std::vector<float> out(std::size_t{kSlot} * kChannels, -1.0F);

  // The first cycle has nothing asked before it: silence, and no miss.
  reader.take(out.data(), 128);
  EXPECT_EQ(out[0], 0.0F);
  EXPECT_EQ(reader.takeMissed(), 0U);
  EXPECT_FALSE(writer.pending()) << "nothing asked yet";
  reader.ask(128);
  EXPECT_EQ(wakeups(*client), 1U) << "a request wakes the client";

  for (int cycle = 1; cycle <= 5; ++cycle) {
    answer(writer, static_cast<float>(cycle));
    EXPECT_FALSE(writer.pending()) << "an answered request is not pending again";
    reader.take(out.data(), 128);
    EXPECT_EQ(out[0], static_cast<float>(cycle));
    EXPECT_EQ(out[128 * kChannels - 1], static_cast<float>(cycle));
    reader.ask(128);
  }
  EXPECT_EQ(reader.takeMissed(), 0U);
}

TEST(SharedPeriods, AMissedCycleIsCountedSilenceAndALateAnswerIsNeverPlayed) {
  auto server = SharedPeriods::create(kChannels, kSlot);
  ASSERT_TRUE(server);
  auto client = clientOf(*server);
  ASSERT_TRUE(client);
  PeriodReader reader(*server);
  PeriodWriter writer(*client);
  std::vector<float> out(std::size_t{kSlot} * kChannels, -1.0F);

  reader.ask(100);
  const auto late = writer.pending();  // the client starts, but misses the cycle
  ASSERT_TRUE(late);
  reader.take(out.data(), 100);
  EXPECT_EQ(out[0], 0.0F);
  EXPECT_EQ(out[199], 0.0F);
  EXPECT_EQ(reader.takeMissed(), 100U);
  EXPECT_EQ(reader.takeMissed(), 0U) << "taken once";
  reader.ask(100);
  std::fill_n(writer.slot(*late), 200, 9.0F);
  writer.publish(*late);

  // The late answer went to the other slot and for the other request.
  reader.take(out.data(), 100);
  EXPECT_EQ(out[0], 0.0F);
  EXPECT_EQ(reader.takeMissed(), 100U);
  reader.ask(100);

  // The client catches up on the newest request only.
  answer(writer, 3.0F);
  EXPECT_FALSE(writer.pending());
  reader.take(out.data(), 100);
  EXPECT_EQ(out[0], 3.0F);
  EXPECT_EQ(reader.takeMissed(), 0U);

  // Short answers and larger cycles than asked are silence for the rest.
  reader.ask(50);
  answer(writer, 4.0F);
  reader.take(out.data(), 80);
  EXPECT_EQ(out[99], 4.0F);
  EXPECT_EQ(out[100], 0.0F);
  EXPECT_EQ(out[159], 0.0F);
  EXPECT_EQ(reader.takeMissed(), 30U);
}

TEST(SharedPeriods, RequestsAreCutToASlotAndAFullWakeupCounterNeverBlocks) {
  auto server = SharedPeriods::create(kChannels, kSlot);
  ASSERT_TRUE(server);
  PeriodReader reader(*server);
  PeriodWriter writer(*server);
  reader.ask(kSlot * 4);
  const auto request = writer.pending();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->frames, kSlot);
  // A client that never reads its wake-ups: the count saturates and the writes fail at once.
  const std::uint64_t nearlyFull = 0xfffffffffffffffdULL;
  ASSERT_EQ(::write(server->wakeupFd(), &nearlyFull, sizeof nearlyFull), 8);
  for (int i = 0; i < 4; ++i) reader.ask(10);
  EXPECT_TRUE(writer.pending());
}

// The client owns the block's memory too: whatever it writes, the server reads
// no further than its own slot and its own request.
TEST(SharedPeriods, AHostileClientCannotMakeTheServerReadBeyondItsSlot) {
  struct Case {
    const char* name;
    std::uint64_t answer;  // what the client writes as its answer word
    bool forgeHeader;      // and it rewrites the format words
  };
  for (const Case c : {Case{"more frames than the slot", (std::uint64_t{1} << 32) | 0xffffffffU, false},
                       Case{"the right request, format words forged", (std::uint64_t{1} << 32) | 0xffffffffU, true},
                       Case{"a request never made", (std::uint64_t{77} << 32) | 10U, false}}) {
    SCOPED_TRACE(c.name);
    auto server = SharedPeriods::create(kChannels, kSlot);
    ASSERT_TRUE(server);
    auto client = clientOf(*server);
    ASSERT_TRUE(client);
    PeriodReader reader(*server);
    reader.ask(kSlot);
    if (c.forgeHeader) {
      client->header().channels = 64;
      client->header().slotFrames = 1U << 30;
    }
    client->header().answer.store(c.answer);
    // One frame more than the slot, guarded: a read past the asked frames shows.
    std::vector<float> out(std::size_t{kSlot + 1} * kChannels, -5.0F);
    reader.take(out.data(), kSlot);
    EXPECT_EQ(out[std::size_t{kSlot} * kChannels], -5.0F) << "wrote past the frames asked";
    EXPECT_EQ(reader.takeMissed(), c.answer >> 32 == 1 ? 0U : kSlot);
  }
}

// What the server passes is checked before the client maps it.
TEST(SharedPeriods, AClientAdoptsOnlyASealedBlockOfTheRightShape) {
  auto good = SharedPeriods::create(kChannels, kSlot);
  ASSERT_TRUE(good);
  EXPECT_EQ(::fcntl(good->memoryFd(), F_GET_SEALS) & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  const auto adopted = clientOf(*good);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->channels(), kChannels);
  EXPECT_EQ(adopted->slotFrames(), kSlot);

  const std::size_t size = sharedPeriodsSize(kChannels, kSlot);
  // A block with the given header words, sealed or not.
  const auto forged = [&](std::size_t bytes, bool seal, auto edit) {
    posix::UniqueFd memory(::memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(::ftruncate(memory.get(), static_cast<off_t>(bytes)), 0);
    SharedPeriodsHeader header;
    header.magic = kSharedPeriodsMagic;
    header.version = kSharedPeriodsVersion;
    header.channels = kChannels;
    header.slotFrames = kSlot;
    edit(header);
    EXPECT_EQ(::pwrite(memory.get(), &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    if (seal) {
      EXPECT_EQ(::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
    }
    return memory;
  };
  const auto wakeup = [] { return posix::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); };
  const auto same = [](SharedPeriodsHeader&) {};
  EXPECT_TRUE(SharedPeriods::adopt(forged(size, true, same), wakeup())) << "the forger itself is right";
  EXPECT_FALSE(SharedPeriods::adopt(forged(size, false, same), wakeup())) << "unsealed";
  EXPECT_FALSE(SharedPeriods::adopt(forged(size - 4, true, same), wakeup())) << "smaller than its header says";
  EXPECT_FALSE(SharedPeriods::adopt(forged(size + 4096, true, same), wakeup())) << "larger";
  EXPECT_FALSE(SharedPeriods::adopt(forged(size, true, [](auto& h) { h.magic = 0; }), wakeup())) << "magic";
  EXPECT_FALSE(SharedPeriods::adopt(forged(size, true, [](auto& h) { ++h.version; }), wakeup())) << "version";
  EXPECT_FALSE(SharedPeriods::adopt(forged(size, true, [](auto& h) { h.channels = 0; }), wakeup()));
  EXPECT_FALSE(SharedPeriods::adopt(forged(size, true, [](auto& h) { h.slotFrames = 1U << 31; }), wakeup()));
  EXPECT_FALSE(SharedPeriods::adopt(forged(size, true, same), duplicate(good->memoryFd())))
      << "a wake-up that is no eventfd";
  EXPECT_FALSE(SharedPeriods::adopt(forged(64, true, same), wakeup())) << "shorter than a header";
}

}  // namespace
