// A tap's audio on its way to an aggregate's clock.
#include "server/engines/sim/tap_feed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>


namespace {

constexpr std::uint32_t kPeriod = 480;  // 10 ms at 48 kHz

TEST(TapFeed, OnOneClockEachPeriodIsHeardInThePeriodItWasPlayedWithNoGap) {
  // Every period the device pushes, then the aggregate pulls, as one clock
  // ticks them; bursts of late periods keep that order.
  struct Case {
    double tapRate, aggregateRate;
    int delayedPeriods;  // at most, before the first full period comes out (the resampler's ramp)
  };
  const Case cases[] = {{48000, 48000, 0}, {48000, 44100, 2}, {44100, 48000, 2}, {48000, 96000, 2}};
  for (const auto& c : cases) {
    audio_server::TapFeed feed;
    feed.configure(c.tapRate, c.aggregateRate, 1);
    // Both sides handle 10 ms a round, for example 480 frames in and 441 out for 48000 to 44100,
    // so what waits should not grow over the 300 rounds.
    const auto in = static_cast<std::uint32_t>(c.tapRate / 100);
    const auto out = static_cast<std::uint32_t>(c.aggregateRate / 100);
    const std::vector<float> period(in, 0.5F);
    // -1 until a full period has come out. From then on a period that is not full counts as a gap,
    // while the ramp before it is allowed for by delayedPeriods.
    int firstFull = -1;
    int shortPeriods = 0;
    std::size_t lost = 0;
    for (int i = 0; i < 300; ++i) {
      // push returns the frames it dropped and pull the frames it had to leave silent; a steady
      // flow has neither, even while the resampler ramps up.
      lost += feed.push(period.data(), in);
      // Zeroed anew each round, so that frames pull leaves alone show as silence and not as the
      // previous round's audio.
      std::vector<float> got(out, 0.0F);
      lost += feed.pull(got.data(), out, 1, 0);
      const bool full = std::fabs(got.front() - 0.5F) < 0.01F && std::fabs(got.back() - 0.5F) < 0.01F;
      if (full && firstFull < 0) firstFull = i;
      if (firstFull >= 0 && !full) ++shortPeriods;
    }
    EXPECT_GE(firstFull, 0) << c.tapRate << " -> " << c.aggregateRate;
    EXPECT_LE(firstFull, c.delayedPeriods) << c.tapRate << " -> " << c.aggregateRate;
    EXPECT_EQ(shortPeriods, 0) << c.tapRate << " -> " << c.aggregateRate;
    EXPECT_EQ(lost, 0U) << c.tapRate << " -> " << c.aggregateRate;
    EXPECT_LE(feed.waiting(), out + audio_server::TapFeed::kConversionSlackFrames + 64)
        << "no more than the resampler's own delay waits";
  }
}

TEST(TapFeed, WhatItLosesIsCounted) {
  const std::vector<float> period(kPeriod, 0.5F);
  std::vector<float> out(kPeriod, 0.0F);
  {
    audio_server::TapFeed feed;
    feed.configure(48000, 48000, 1);
    EXPECT_EQ(feed.pull(out.data(), kPeriod, 1, 0), 0U) << "nothing was due before the audio started";
    feed.push(period.data(), kPeriod);
    EXPECT_EQ(feed.pull(out.data(), kPeriod, 1, 0), 0U);
    // The aggregate ticks twice for one period of the device: the second is silence inside the flow.
    EXPECT_EQ(feed.pull(out.data(), kPeriod, 1, 0), kPeriod);
    // Half a period, 240 frames, is not played in part: the next pull still counts all 480 frames
    // as silent.
    feed.push(period.data(), kPeriod / 2);
    EXPECT_EQ(feed.pull(out.data(), kPeriod, 1, 0), kPeriod) << "waiting for a whole period again";
    feed.push(period.data(), kPeriod);
    EXPECT_EQ(feed.pull(out.data(), kPeriod, 1, 0), 0U) << "and flowing once it is there";
  }
  {
    audio_server::TapFeed feed;
    feed.configure(48000, 48000, 1);
    std::size_t dropped = 0;
    for (int i = 0; i < 100; ++i) dropped += feed.push(period.data(), kPeriod);
    // The sum works because both rates are equal, so frames pushed and frames waiting are the same
    // unit: 100 * 480 = 48000 in all.
    EXPECT_EQ(dropped + feed.waiting(), 100U * kPeriod) << "every frame pushed waits or is counted";
    EXPECT_GT(dropped, 0U);
  }
}

TEST(TapFeed, AClockThatFallsBehindFindsOnlyTheLatestAudioWaiting) {
  audio_server::TapFeed feed;
  feed.configure(48000, 44100, 2);
  // Two interleaved channels; push is told the number of frames, 480, and not the 960 samples.
  std::vector<float> period(2 * kPeriod, 0.1F);
  for (int i = 0; i < 100; ++i) feed.push(period.data(), kPeriod);
  // Waiting frames are counted at the aggregate's rate, where 480 frames at 48 kHz become 441. The
  // 100 periods would be about 44100 frames if none were dropped.
  EXPECT_LE(feed.waiting(), audio_server::TapFeed::kMaxPeriods * 441U) << "a second of backlog is not kept";
  // Dropping must not go too far either: what is left still has to be about enough to start the
  // flow, less one frame of leeway.
  EXPECT_GE(feed.waiting(), audio_server::TapFeed::kStartPeriods * 441U - 1);
}

TEST(TapFeed, OutputGoesToItsChannelsOfTheAggregate) {
  audio_server::TapFeed feed;
  feed.configure(48000, 48000, 1);
  const std::vector<float> period(kPeriod, 0.25F);
  // Enough periods for the flow to start, so the first pull delivers audio.
  for (std::uint32_t i = 0; i < audio_server::TapFeed::kStartPeriods; ++i) feed.push(period.data(), kPeriod);
  // Three interleaved channels filled with a value the tap does not carry, so a write to the wrong
  // channel shows.
  std::vector<float> out(3 * kPeriod, -1.0F);
  feed.pull(out.data(), kPeriod, 3, 1);
  EXPECT_EQ(out[0], -1.0F);
  EXPECT_EQ(out[1], 0.25F);
  EXPECT_EQ(out[2], -1.0F);
  // The last frame's channel 1: 479 * 3 + 1 = 1438, which is 3 * 480 - 2.
  EXPECT_EQ(out[3 * kPeriod - 2], 0.25F);
}

}  // namespace
