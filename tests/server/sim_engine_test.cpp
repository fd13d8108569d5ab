// The simulated machine behind the engine contract, driven as the server
// drives it but without the server: its descriptor, catchUp and the traffic
// it leaves for the streams' owners.
#include "server/engines/sim/sim_engine.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <variant>
#include <vector>

#include "server/engines/sim/profile.h"

namespace {

using namespace audio_server;
using namespace std::chrono_literals;

constexpr Owner kOwner = 3;

bool readable(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, waitMs) > 0;
}

// The sample times the traffic asks for, in order; anything else fails the test.
std::vector<std::uint64_t> asked(const std::vector<StreamTraffic>& traffic, StreamID stream,
                                 std::uint32_t frames) {
  std::vector<std::uint64_t> times;
  for (const auto& t : traffic) {
    EXPECT_EQ(t.owner, kOwner);
    const auto* request = std::get_if<wire::RenderRequest>(&t.message);
    EXPECT_NE(request, nullptr);
    if (request == nullptr) continue;
    EXPECT_EQ(request->stream, stream);
    EXPECT_EQ(request->frames, frames);
    times.push_back(request->sampleTime);
  }
  return times;
}

class SimEngineTest : public ::testing::Test {
 protected:
  SimEngineTest() { loadProfile(machine, defaultProfile()); }

  StreamID start(StreamKind kind) {
    StreamID id = 0;
    const AudioObjectID device = machine.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
    EXPECT_EQ(engine.start(kOwner, kind, device, ::getpid(), false, id, format), 0);
    first = engine.router().nextSampleTime(id);
    return id;
  }

  Machine machine;
  SimEngine engine{machine};
  StreamFormat format;
  std::uint64_t first = 0;
};

TEST_F(SimEngineTest, ANewPlayerIsAskedForItsLeadAtOnce) {
  const StreamID player = start(StreamKind::play);
  const std::uint32_t f = format.periodFrames;
  ASSERT_EQ(AudioRouter::kAskAheadPeriods, 2U);
  EXPECT_EQ(asked(engine.take(), player, f), (std::vector<std::uint64_t>{first, first + f}));
  EXPECT_TRUE(engine.take().empty());
}

TEST_F(SimEngineTest, ALateClockPlaysWhatWasAskedForAndThenWaitsBrieflyForThePlayer) {
  const StreamID player = start(StreamKind::play);
  const std::uint32_t f = format.periodFrames;
  engine.take();
  EXPECT_EQ(engine.wakeWithinMs(), -1);  // nothing owed yet
  ASSERT_TRUE(readable(engine.fd(), 1000));
  // At least three periods have expired by now.
  std::this_thread::sleep_for(35ms);
  ASSERT_TRUE(engine.dispatch());
  // The two asked for at the start play at once; each asks for the period two beyond it.
  EXPECT_EQ(asked(engine.take(), player, f), (std::vector<std::uint64_t>{first + 2 * f, first + 3 * f}));
  // The third was asked for just now: it waits for its audio, but no longer than the answer time.
  const int wait = engine.wakeWithinMs();
  EXPECT_GE(wait, 0);
  EXPECT_LE(wait, 3);
  // Its audio arrives: it plays without waiting for the deadline.
  const std::vector<float> period(std::size_t{f} * format.channels, 0.25F);
  engine.supply(player, first + 2 * f, period.data(), period.size());
  engine.catchUp();
  const auto next = asked(engine.take(), player, f);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front(), first + 4 * f);
}

// The client's side of a shared block is played here by the test: it answers the first request and
// then misses one, which plays as silence counted late instead of holding the device's clock.
TEST_F(SimEngineTest, ASharedPlayerIsAskedThroughItsBlockAndWhatItMissesPlaysAsCountedSilence) {
  const StreamID recorder = start(StreamKind::record);
  const AudioObjectID device = machine.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  StreamID player = 0;
  ASSERT_EQ(engine.start(kOwner, StreamKind::play, device, ::getpid(), true, player, format), 0);
  const std::uint32_t f = format.periodFrames;
  EXPECT_TRUE(engine.take().empty());  // nothing over the socket
  EXPECT_EQ(engine.sharedPeriods(recorder), nullptr);
  const wire::SharedPeriods* block = engine.sharedPeriods(player);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->channels(), format.channels);

  wire::PeriodWriter writer(*block);
  EXPECT_TRUE(readable(block->wakeupFd(), 0));
  const auto request = writer.pending();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->frames, f);
  std::fill_n(writer.slot(*request), std::size_t{f} * format.channels, 0.25F);
  writer.publish(*request);
  writer.drainWakeups();

  std::vector<std::pair<std::uint64_t, float>> heard;  // each period's sample time and first sample
  while (heard.size() < 2) {
    const int wait = engine.wakeWithinMs();
    readable(engine.fd(), wait < 0 ? 1000 : wait);
    ASSERT_TRUE(engine.dispatch());
    engine.catchUp();
    for (const auto& t : engine.take()) {
      const auto* frame = std::get_if<wire::AudioFrame>(&t.message);
      ASSERT_NE(frame, nullptr);
      ASSERT_FALSE(frame->samples.empty());
      heard.emplace_back(frame->sampleTime, frame->samples[0]);
    }
  }
  EXPECT_EQ(heard[0], std::make_pair(first, 0.25F));
  EXPECT_EQ(heard[1], std::make_pair(first + f, 0.0F));
  EXPECT_EQ(machine.losses(device).lateFrames, f);
  // Each period asked for the next one, one at a time.
  const auto next = writer.pending();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, request->seq + 2);

  engine.stop(player);
  EXPECT_EQ(engine.sharedPeriods(player), nullptr);
}

// A clock that fell behind plays its owed periods back to back; a shared player's request for each
// went out a moment before, so the period waits for its answer, but never past the answer time.
TEST_F(SimEngineTest, ALateClockWaitsForASharedPlayerOnlyUntilItAnswersOrTheAnswerTimeHasPassed) {
  const AudioObjectID device = machine.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  StreamID player = 0;
  ASSERT_EQ(engine.start(kOwner, StreamKind::play, device, ::getpid(), true, player, format), 0);
  wire::PeriodWriter writer(*engine.sharedPeriods(player));
  const auto answer = [&] {
    const auto request = writer.pending();
    ASSERT_TRUE(request);
    std::fill_n(writer.slot(*request), std::size_t{request->frames} * format.channels, 0.25F);
    writer.publish(*request);
  };
  answer();
  ASSERT_TRUE(readable(engine.fd(), 1000));
  std::this_thread::sleep_for(35ms);  // three periods or more are owed now
  ASSERT_TRUE(engine.dispatch());
  // The first played; the second was asked for just now and waits, briefly.
  int wait = engine.wakeWithinMs();
  EXPECT_GE(wait, 0);
  EXPECT_LE(wait, 3);
  // Its answer comes: it plays at once, and the next waits in turn.
  answer();
  engine.catchUp();
  wait = engine.wakeWithinMs();
  EXPECT_GE(wait, 0);
  EXPECT_LE(wait, 3);
  EXPECT_EQ(machine.losses(device).lateFrames, 0U);
  // No answer within the answer time: the period plays without it, counted late.
  std::this_thread::sleep_for(5ms);
  engine.catchUp();
  EXPECT_EQ(machine.losses(device).lateFrames, format.periodFrames);
}

TEST_F(SimEngineTest, ARecorderGetsItsDevicesPeriodsInOrder) {
  const StreamID recorder = start(StreamKind::record);
  EXPECT_TRUE(engine.take().empty());  // a recorder is asked for nothing
  std::vector<std::uint64_t> times;
  while (times.size() < 3) {
    ASSERT_TRUE(readable(engine.fd(), 1000));
    ASSERT_TRUE(engine.dispatch());
    engine.catchUp();
    for (const auto& t : engine.take()) {
      EXPECT_EQ(t.owner, kOwner);
      const auto* frame = std::get_if<wire::AudioFrame>(&t.message);
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->stream, recorder);
      EXPECT_EQ(frame->samples.size(), std::size_t{format.periodFrames} * format.channels);
      times.push_back(frame->sampleTime);
    }
  }
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], first + i * format.periodFrames) << i;
}

TEST_F(SimEngineTest, TheClockStopsWithTheLastStream) {
  struct Case {
    const char* how;
    void (*end)(SimEngine&, StreamID);
  };
  const Case cases[] = {
      {"stopped", [](SimEngine& e, StreamID id) { e.stop(id); }},
      {"owner gone", [](SimEngine& e, StreamID) { e.removeOwner(kOwner); }},
  };
  for (const auto& c : cases) {
    const StreamID player = start(StreamKind::play);
    ASSERT_TRUE(readable(engine.fd(), 1000)) << c.how;
    ASSERT_TRUE(engine.dispatch());
    c.end(engine, player);
    engine.take();
    EXPECT_EQ(engine.wakeWithinMs(), -1) << c.how;
    // Idle, the engine's descriptor stays quiet: the server sleeps.
    EXPECT_FALSE(readable(engine.fd(), 30)) << c.how;
    EXPECT_FALSE(engine.ownerOf(player)) << c.how;
  }
}

TEST_F(SimEngineTest, AStreamWhoseDeviceDiesEndsWithTheRoutersStatus) {
  const StreamID recorder = start(StreamKind::record);
  ASSERT_TRUE(machine.setAlive(machine.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice), false));
  engine.catchUp();
  const auto traffic = engine.take();
  ASSERT_EQ(traffic.size(), 1U);
  EXPECT_EQ(traffic[0].owner, kOwner);
  const auto* end = std::get_if<wire::StreamEnd>(&traffic[0].message);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->stream, recorder);
  EXPECT_EQ(end->status, kAudioHardwareBadDeviceError);
  EXPECT_FALSE(readable(engine.fd(), 30));
}

}  // namespace
