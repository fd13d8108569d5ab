// The delay from a player to the speakers and to a tap's aggregate stays a
// few periods, whatever the player sends and however the clocks fall out.
#include <gtest/gtest.h>

#include "default_machine.h"
#include "server/engines/sim/audio_router.h"

namespace {

using namespace simtest;
using audio_server::StreamKind;

class Latency : public DefaultMachine {
 protected:
  Latency() {
    speakers = device("BuiltInSpeakerDevice");
    period = router.periodFrames(speakers);
    audio_server::StreamFormat format;
    EXPECT_EQ(router.startStream(1, StreamKind::play, 0, 100, player, format), 0);
    EXPECT_EQ(router.startStream(2, StreamKind::record, speakers, 0, loopback, format), 0);
  }

  // Stereo frames of one value.
  std::vector<float> frames(std::uint32_t count, float value) const {
    return std::vector<float>(static_cast<std::size_t>(count) * 2, value);
  }

  std::size_t supply(std::uint64_t sampleTime, const std::vector<float>& samples) {
    return router.supply(player, sampleTime, samples.data(), samples.size());
  }

  // The loopback's first sample in this period.
  float tick() {
    const auto out = router.tick(speakers);
    for (const auto& [id, samples] : out.recorded) {
      if (id == loopback) return samples.front();
    }
    return -1;
  }

  audio_server::AudioRouter router{machine};
  AudioObjectID speakers = 0;
  std::uint32_t period = 0;
  audio_server::StreamID player = 0;
  audio_server::StreamID loopback = 0;
};

TEST_F(Latency, AudioIsKeptForTheSampleTimeItWasSentForAndLateOrFarEarlyAudioIsDropped) {
  for (int i = 0; i < 10; ++i) tick();
  const std::uint64_t now = router.nextSampleTime(player);
  struct Case {
    const char* what;
    std::int64_t offset;  // frames from now
    std::uint32_t count;
    std::size_t dropped;
  };
  const Case cases[] = {
      {"late: that period has played", -static_cast<std::int64_t>(period), period, period},
      {"straddling now", -static_cast<std::int64_t>(period) / 2, period, period / 2},
      {"this period", 0, period, 0},
      {"as far ahead as it may", (audio_server::AudioRouter::kAheadPeriods - 1) * period, period, 0},
      {"beyond the reach", audio_server::AudioRouter::kAheadPeriods * period, period, period},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supply(now + static_cast<std::uint64_t>(c.offset), frames(c.count, 0.1F)), c.dropped) << c.what;
  }
}

TEST_F(Latency, APlayerThatSendsMoreThanItIsAskedForIsHeardOnTime) {
  // Every period it sends three periods from the one asked for; before, the
  // surplus queued up and delayed everything after it.
  for (int i = 0; i < 300; ++i) {
    supply(router.nextSampleTime(player), frames(3 * period, 0.1F));
    EXPECT_EQ(tick(), 0.1F) << i;
  }
  const std::uint64_t marked = router.nextSampleTime(player) + period;
  supply(marked, frames(period, 0.9F));
  EXPECT_EQ(tick(), 0.1F);
  EXPECT_EQ(router.nextSampleTime(player), marked);
  EXPECT_EQ(tick(), 0.9F) << "heard in the period it was sent for";
}

TEST_F(Latency, AnAggregateWhoseClockFellBehindCatchesUpWithinAFewPeriods) {
  hal::TapDescription d;
  d.uuid = hal::Uuid::random();
  d.exclusive = true;
  AudioObjectID tap = 0;
  ASSERT_EQ(machine.createTap(d, tap), 0);
  AudioObjectID aggregate = 0;
  ASSERT_EQ(
      machine.createAggregate({{"name", "A"}, {"uid", "a"}, {"taps", {{{"uid", d.uuid.text()}}}}}, aggregate),
      0);
  audio_server::StreamID recorder = 0;
  audio_server::StreamFormat format;
  ASSERT_EQ(router.startStream(3, StreamKind::record, aggregate, 0, recorder, format), 0);

  // The speakers run a second while the aggregate's clock is stuck.
  for (int i = 0; i < 100; ++i) {
    supply(router.nextSampleTime(player), frames(period, 0.1F));
    tick();
  }
  int periods = 0;
  for (; periods < 50; ++periods) {
    supply(router.nextSampleTime(player), frames(period, 0.9F));
    tick();
    const auto out = router.tick(aggregate);
    ASSERT_EQ(out.recorded.size(), 1U);
    if (out.recorded[0].second.front() == 0.9F) break;
  }
  EXPECT_LE(periods, static_cast<int>(audio_server::TapFeed::kMaxPeriods)) << "not the whole second of backlog";
}

}  // namespace
