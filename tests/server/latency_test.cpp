// The delay from a player to the speakers and to a tap's aggregate stays a
// few periods, whatever the player sends and however the clocks fall out.
#include <gtest/gtest.h>

#include <algorithm>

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

  // An aggregate around an exclusive tap that lists nobody, with a recorder.
  void recordAnAggregateOfAllProcesses(AudioObjectID& aggregate) {
    hal::TapDescription d;
    d.uuid = hal::Uuid::random();
    d.exclusive = true;
    AudioObjectID tap = 0;
    ASSERT_EQ(machine.createTap(d, tap), 0);
    ASSERT_EQ(machine.createAggregate({{"name", "A"}, {"uid", "a"}, {"taps", {{{"uid", d.uuid.text()}}}}},
                                      aggregate),
              0);
    audio_server::StreamID recorder = 0;
    audio_server::StreamFormat format;
    ASSERT_EQ(router.startStream(3, StreamKind::record, aggregate, 0, recorder, format), 0);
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

TEST_F(Latency, AudioIsKeptForTheSampleTimeItWasSentForAndLateOrFarEarlyAudioIsDroppedAndCounted) {
  for (int i = 0; i < 10; ++i) tick();
  const std::uint64_t now = router.nextSampleTime(player);
  struct Case {
    const char* what;
    std::int64_t offset;  // frames from now
    std::uint32_t count;
    std::uint64_t late, early;
  };
  const std::uint32_t ahead = audio_server::AudioRouter::kAheadPeriods * period;
  const Case cases[] = {
      {"late: that period has played", -static_cast<std::int64_t>(period), period, period, 0},
      {"straddling now", -static_cast<std::int64_t>(period) / 2, period, period / 2, 0},
      {"this period", 0, period, 0, 0},
      {"as far ahead as it may", ahead - period, period, 0, 0},
      {"beyond the reach", ahead, period, 0, period},
      {"straddling the reach", ahead - period / 2, period, 0, period / 2},
  };
  for (const auto& c : cases) {
    const audio_server::DeviceLosses before = machine.losses(speakers);
    EXPECT_EQ(supply(now + static_cast<std::uint64_t>(c.offset), frames(c.count, 0.1F)), c.late + c.early)
        << c.what;
    EXPECT_EQ(machine.losses(speakers).lateFrames - before.lateFrames, c.late) << c.what;
    EXPECT_EQ(machine.losses(speakers).earlyFrames - before.earlyFrames, c.early) << c.what;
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
  AudioObjectID aggregate = 0;
  ASSERT_NO_FATAL_FAILURE(recordAnAggregateOfAllProcesses(aggregate));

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
  EXPECT_LE(periods, static_cast<int>(audio_server::TapFeed::kMaxPeriods))
      << "not the whole second of backlog";
  EXPECT_GE(machine.losses(aggregate).overflowFrames, 90U * period) << "the backlog dropped is counted";
}

TEST_F(Latency, AnAggregateRunsOnTheClockOfTheDeviceItsTapsHearAndHearsEachPeriodAtOnce) {
  AudioObjectID aggregate = 0;
  ASSERT_NO_FATAL_FAILURE(recordAnAggregateOfAllProcesses(aggregate));
  EXPECT_EQ(router.activeDevices(), std::vector<AudioObjectID>{speakers}) << "one clock for both";
  EXPECT_EQ(router.devicesOnClock(speakers), (std::vector<AudioObjectID>{speakers, aggregate}));

  // As the server ticks one clock: the device's period, then the aggregate's.
  for (int i = 0; i < 20; ++i) {
    const float value = 0.01F * static_cast<float>(i + 1);
    supply(router.nextSampleTime(player), frames(period, value));
    for (const AudioObjectID device : router.devicesOnClock(speakers)) {
      const auto out = router.tick(device);
      if (device != aggregate) continue;
      ASSERT_EQ(out.recorded.size(), 1U);
      EXPECT_EQ(out.recorded[0].second.front(), value) << "heard in the period it played, period " << i;
    }
  }
  EXPECT_EQ(machine.losses(aggregate).dryFrames, 0U);
  EXPECT_EQ(machine.losses(aggregate).overflowFrames, 0U);

  // With no output device to hear, the aggregate keeps a clock of its own.
  ASSERT_EQ(machine.setDefaultDevice(kAudioHardwarePropertyDefaultOutputDevice, 0, true), 0);
  const auto clocks = router.activeDevices();
  EXPECT_NE(std::find(clocks.begin(), clocks.end(), aggregate), clocks.end());
}

}  // namespace
