// What a client's call waits on in PipeWire, and what it answers once the
// wait ends: the sync's done, then the change shown, each within its bound.
#include "server/engines/pipewire/client_waits.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "hal/audio_codes.h"

namespace {

using audio_server::Settled;
using audio_server::pw::ClientWaits;
using Clock = ClientWaits::Clock;
using std::chrono::milliseconds;

constexpr int kSeq = 7;
const Clock::time_point t0{};

// The daemon's answers as the engine sees them.
struct Daemon {
  std::set<int> done;
  bool shown = false;
  std::function<bool(int)> synced() const {
    return [this](int seq) { return done.count(seq) > 0; };
  }
};

std::optional<Settled> only(ClientWaits& waits) {
  auto settled = waits.takeSettled();
  if (settled.empty()) return std::nullopt;
  EXPECT_EQ(settled.size(), 1U);
  return settled.front();
}

// One write: the events (the done, the change shown) at their times, and when it is answered with what.
TEST(ClientWaits, AWriteIsAnsweredWhenPipeWireConfirmsItOrItsBoundPasses) {
  const struct {
    const char* name;
    std::optional<int> doneAtMs;
    std::optional<int> shownAtMs;
    int answeredAtMs;
    int status;
  } rows[] = {
      {"done, then shown", 3, 5, 5, 0},
      {"shown with the done", 2, 2, 2, 0},
      {"done, never shown: the change's bound", 4, std::nullopt, 504, 0},
      {"no done: the done's bound", std::nullopt, std::nullopt, 1000, hal::kAudioHardwareNotRunningError},
      {"shown but no done: the done's bound", std::nullopt, 1, 1000, hal::kAudioHardwareNotRunningError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientWaits waits;
    Daemon daemon;
    waits.wrote(
        kSeq, [&] { return daemon.shown; }, t0);
    const auto ticket = waits.take(false);
    ASSERT_TRUE(ticket.has_value());
    std::optional<Settled> settled;
    int at = 0;
    for (; at <= 1100 && !settled; ++at) {
      if (row.doneAtMs && at >= *row.doneAtMs) daemon.done.insert(kSeq);
      if (row.shownAtMs && at >= *row.shownAtMs) daemon.shown = true;
      waits.check(daemon.synced(), t0 + milliseconds(at));
      settled = only(waits);
      if (!settled) {
        const auto bound = waits.nextBound();
        ASSERT_TRUE(bound.has_value()) << "a wait without a bound at " << at << " ms";
        EXPECT_GT(*bound, t0 + milliseconds(at));
      }
    }
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(at - 1, row.answeredAtMs);
    EXPECT_EQ(settled->ticket, *ticket);
    EXPECT_EQ(settled->status, row.status);
    EXPECT_FALSE(waits.nextBound().has_value());
  }
}

TEST(ClientWaits, ASyncThatCouldNotBeSentAnswersAtOnce) {
  ClientWaits waits;
  waits.wrote(
      -1, [] { return false; }, t0);
  const auto ticket = waits.take(false);
  ASSERT_TRUE(ticket.has_value());
  const auto settled = only(waits);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->status, hal::kAudioHardwareNotRunningError);
}

TEST(ClientWaits, ACallThatSentNothingDoesNotWait) {
  ClientWaits waits;
  EXPECT_FALSE(waits.take(false).has_value());
  EXPECT_TRUE(waits.takeSettled().empty());
}

// Realising passes: the call's own status stands; it waits until they end, whatever else happens.
TEST(ClientWaits, ACallWaitsForThePassesItSetOff) {
  ClientWaits waits;
  Daemon daemon;
  const auto ticket = waits.take(true);
  ASSERT_TRUE(ticket.has_value());
  waits.check(daemon.synced(), t0 + milliseconds(5000));
  EXPECT_FALSE(only(waits).has_value());
  waits.passesEnded();
  const auto settled = only(waits);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->ticket, *ticket);
  EXPECT_FALSE(settled->status.has_value());
}

// The daemon gone: each wait ends as its roundtrip would have.
TEST(ClientWaits, LosingTheDaemonEndsEveryWait) {
  ClientWaits waits;
  Daemon daemon;
  waits.wrote(
      1, [] { return false; }, t0);
  const auto answered = waits.take(false);
  waits.wrote(
      2, [] { return false; }, t0);
  const auto unanswered = waits.take(true);
  daemon.done.insert(1);
  waits.check(daemon.synced(), t0 + milliseconds(1));
  EXPECT_TRUE(waits.takeSettled().empty());
  waits.lose();
  auto settled = waits.takeSettled();
  ASSERT_EQ(settled.size(), 2U);
  EXPECT_EQ(settled[0].ticket, *answered);
  EXPECT_EQ(settled[0].status, 0);
  EXPECT_EQ(settled[1].ticket, *unanswered);
  EXPECT_EQ(settled[1].status, hal::kAudioHardwareNotRunningError);
}

}  // namespace
