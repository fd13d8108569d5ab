// The relay's data path driven through its standard input as a host drives
// it, its counters read back from the events.

#include <gtest/gtest.h>

#include <csignal>

#include "relay/relay_process_fixture.h"

namespace relaytest {
namespace {

class RelayFlow : public RelayProcess {};

TEST_F(RelayFlow, ASmallRingOverflowsIntoDropsAndEveryFrameIsAccountedFor) {
  auto relay = startRelay({"--ring-ms", "100", "--stats-s", "0.2"});
  relay->writeInput(pcm16(tone(1000, 1.0)));  // far more than 100 ms at once
  const Json stats = freshStats(*relay);
  EXPECT_GT(stats.at("drops").get<std::int64_t>(), 0) << stats.dump();
  EXPECT_LE(stats.at("ring_max").get<std::int64_t>(), 4096);
  EXPECT_GE(stats.at("ring_frames").get<std::int64_t>(), 0);
  EXPECT_LE(stats.at("ring_frames").get<std::int64_t>(), 4096);
  relay->closeInput();
  const Json end = stopped(*relay);
  EXPECT_EQ(end.at("frames_in"), 24000);
  EXPECT_EQ(end.at("drift_drops"), 0) << "only silence is dropped for drift";
  expectAllAccountedFor(end);
}

TEST_F(RelayFlow, SilenceArrivingOnAFullRingIsDroppedForDrift) {
  auto relay = startRelay();
  relay->writeInput(pcm16(tone(1000, 1.0)));
  relay->writeInput(pcm16(std::vector<float>(12000, 0.0f)));
  relay->closeInput();
  const Json end = stopped(*relay);
  EXPECT_EQ(end.at("frames_in"), 36000);
  EXPECT_GT(end.at("drift_drops").get<std::int64_t>(), 0) << end.dump();
  EXPECT_EQ(end.at("drops"), 0);
  EXPECT_GT(end.at("ring_max").get<std::int64_t>(), 8640) << "the drift limit is 3 prebuffers";
  expectAllAccountedFor(end);
}

TEST_F(RelayFlow, UnderrunsCountOnlyWhilePrimed) {
  auto relay = startRelay({"--stats-s", "0.2"});
  relay->writeInput(pcm16(tone(1000, 0.3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const Json afterRunOut = freshStats(*relay);
  EXPECT_EQ(afterRunOut.at("frames_out"), 7200) << afterRunOut.dump();
  EXPECT_EQ(afterRunOut.at("dry"), 1) << "one underrun when the audio ran out, then waiting for a prebuffer";
  EXPECT_GT(afterRunOut.at("dry_frames").get<std::int64_t>(), 0);

  // A trickle below the prebuffer never primes, so it is no underrun either.
  relay->writeInput(pcm16(tone(1000, 0.05)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Json later = freshStats(*relay);
  EXPECT_EQ(later.at("dry"), afterRunOut.at("dry")) << later.dump();
  EXPECT_EQ(later.at("dry_frames"), afterRunOut.at("dry_frames"));
  EXPECT_EQ(later.at("ring_frames"), 1200) << "waits for the prebuffer";
  relay->closeInput();  // the tail plays out at the end of input
  const Json end = stopped(*relay);
  EXPECT_EQ(end.at("frames_out"), 8400);
  expectAllAccountedFor(end);
}

// An odd byte split across writes must join the next write, or every later sample is garbage.
TEST_F(RelayFlow, WritesOfAnySizeDecodeToTheSameSignal) {
  auto relay = startRelay({"--cleanup", "0"});  // the recording outlives the relay
  Recorder mic(sim, kMicUID, "mic");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string bytes = pcm16(tone(1000, 0.6)) + "\x7f";  // the odd last byte is never a sample
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> size(1, 3001);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(size(random), bytes.size() - at);
    relay->writeInput(std::string_view(bytes).substr(at, n));
    at += n;
    std::this_thread::sleep_for(std::chrono::microseconds(400));
  }
  relay->closeInput();
  const Json end = stopped(*relay);
  EXPECT_EQ(end.at("frames_in"), 14400);
  expectAllAccountedFor(end);
  const testsupport::WavFile wav = mic.stop();
  const auto recorded = firstChannel(wav);
  const std::size_t start = firstLoud(recorded);
  ASSERT_LT(start, recorded.size()) << "the microphone stayed silent";
  const std::size_t from = start + wav.rate / 10;
  const std::size_t to = start + wav.rate / 2;
  EXPECT_NEAR(zeroCrossingHz(recorded, wav.rate, from, to), 1000, 5);
  EXPECT_NEAR(rms(recorded, from, to), 0.5 / std::sqrt(2.0), 0.05);
}

// The loss the relay's own counters cannot see: its render thread answers the
// device's requests after their periods have played.
TEST_F(RelayFlow, ARenderThreadHeldUpLosesPeriodsAtTheDeviceWhichCountsThem) {
  auto relay = startRelay({"--cleanup", "0"});
  Recorder mic(sim, kMicUID, "mic");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto lateFrames = [this] {
    return devices(kSpeakers).at(0).at("losses").at("late_frames").get<std::uint64_t>();
  };
  const std::uint64_t before = lateFrames();
  std::thread host([&] { writePaced(*relay, tone(1000, 1.5), 0.01); });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  relay->signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  relay->signal(SIGCONT);
  host.join();
  relay->closeInput();
  stopped(*relay);
  EXPECT_GE(lateFrames() - before, 5U * 480) << "periods the device played without the relay's audio";
  const Json aggregate = devices(kMicUID).at(0).at("losses");
  EXPECT_EQ(aggregate.at("dry_frames"), 0) << "the microphone got every period the device played";

  // And the microphone has the hole.
  const testsupport::WavFile wav = mic.stop();
  const auto recorded = firstChannel(wav);
  std::size_t first = firstLoud(recorded);
  std::size_t last = recorded.size();
  while (last > first && std::fabs(recorded[last - 1]) <= 0.05F) --last;
  std::size_t longest = 0;
  for (std::size_t i = first, run = 0; i < last; ++i) {
    run = std::fabs(recorded[i]) < 1e-4F ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_GE(longest, wav.rate / 20) << "at least 50 ms of silence inside the tone";
}

}  // namespace
}  // namespace relaytest
