// A tap's audio on its way to an aggregate's clock.
#include "server/engines/sim/tap_feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace {

constexpr std::uint32_t kPeriod = 480;  // 10 ms at 48 kHz

TEST(TapFeed, ClocksTickingInAnyOrderLeaveNoGapOnceStarted) {
  // S: the output device's period pushes; A: the aggregate's period pulls.
  const std::string orders[] = {"SA", "AS", "SSAA", "SASAASSA", "SSSSSAAAAA"};
  for (const auto& order : orders) {
    audio_server::TapFeed feed;
    feed.configure(48000, 48000, 1);
    const std::vector<float> period(kPeriod, 0.5F);
    bool started = false;
    int shortPeriods = 0;
    for (int round = 0; round < 20; ++round) {
      for (const char step : order) {
        if (step == 'S') {
          feed.push(period.data(), kPeriod);
          continue;
        }
        std::vector<float> out(kPeriod, 0.0F);
        feed.pull(out.data(), kPeriod, 1, 0);
        const bool full = out.front() == 0.5F && out.back() == 0.5F;
        started = started || full;
        if (started && !full) ++shortPeriods;
      }
    }
    EXPECT_TRUE(started) << order;
    EXPECT_EQ(shortPeriods, 0) << order;
  }
}

TEST(TapFeed, AClockThatFallsBehindFindsOnlyTheLatestAudioWaiting) {
  audio_server::TapFeed feed;
  feed.configure(48000, 44100, 2);
  std::vector<float> period(2 * kPeriod, 0.1F);
  for (int i = 0; i < 100; ++i) feed.push(period.data(), kPeriod);
  EXPECT_LE(feed.waiting(), audio_server::TapFeed::kMaxPeriods * 441U) << "a second of backlog is not kept";
  EXPECT_GE(feed.waiting(), audio_server::TapFeed::kStartPeriods * 441U - 1);
}

TEST(TapFeed, OutputGoesToItsChannelsOfTheAggregate) {
  audio_server::TapFeed feed;
  feed.configure(48000, 48000, 1);
  const std::vector<float> period(kPeriod, 0.25F);
  for (std::uint32_t i = 0; i < audio_server::TapFeed::kStartPeriods; ++i) feed.push(period.data(), kPeriod);
  std::vector<float> out(3 * kPeriod, -1.0F);
  feed.pull(out.data(), kPeriod, 3, 1);
  EXPECT_EQ(out[0], -1.0F);
  EXPECT_EQ(out[1], 0.25F);
  EXPECT_EQ(out[2], -1.0F);
  EXPECT_EQ(out[3 * kPeriod - 2], 0.25F);
}

}  // namespace
