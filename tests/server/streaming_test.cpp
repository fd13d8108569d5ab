// record and play through a running server: device clocks, taps and
// aggregates end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <thread>

#include "support/server_fixture.h"

namespace {

using nlohmann::json;
using testsupport::TestServer;

// Decodes a recording's raw bytes as 32-bit floats. The copy avoids reading floats through a char
// pointer that may not be aligned for them. Trailing bytes short of a whole float are dropped: 10
// bytes give 10 / 4 = 2 samples and 8 bytes are copied.
std::vector<float> samplesOf(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Largest magnitude, and 0 for no samples. A NaN leaves p as it was, because std::max(p, NaN)
// compares false and returns p, so a test about NaN has to look for it separately.
float peak(const std::vector<float>& samples) {
  float p = 0;
  for (const float s : samples) p = std::max(p, std::fabs(s));
  return p;
}

TEST(Streaming, ATonePlayedReachesAMonoTapsAggregateAndTheClocksStopAfterwards) {
  TestServer server;
  // No process is listed, so the exclusive tap covers whoever plays, including the player started
  // below. The aggregate then names the tap by the same UUID.
  server.ctl({"add-tap", "--uuid", "B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D", "--exclusive", "1", "--mono", "1",
              "--mute", "1"});
  server.ctl({"add-aggregate", "--uid", "mic", "--tap", "B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D"});

  // Filled in by the threads through references, so each result is read only after its thread has
  // been joined.
  testsupport::ProcessResult played, recorded, loopback;
  std::thread player([&] {
    played = testsupport::runProcess(
        TAVRIN_SERVER_BIN, {"play", "--tone", "440", "--seconds", "3", "--socket", server.socketPath()});
  });
  // Wait until the player is an audio process, then record.
  for (int i = 0; i < 500 && server.state()["processes"].empty(); ++i) {
    // At most 500 rounds of 10 ms, about five seconds, for a player that needs time to start and
    // connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.state()["processes"][0]["runningOutput"], true);
  // The two recordings run side by side, this one on a thread and the other on the test's own, so
  // that both half seconds fit within the player's three.
  std::thread speakers([&] {
    loopback = testsupport::runProcess(TAVRIN_SERVER_BIN, {"record", "--uid", "BuiltInSpeakerDevice",
                                                        "--seconds", "0.5", "--socket", server.socketPath()});
  });
  recorded = testsupport::runProcess(
      TAVRIN_SERVER_BIN, {"record", "--uid", "mic", "--seconds", "0.5", "--socket", server.socketPath()});
  speakers.join();
  player.join();

  ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
  EXPECT_EQ(json::parse(recorded.err),
            json({{"event", "recording"}, {"sample_rate", 48000.0}, {"channels", 1}}));
  const auto mono = samplesOf(recorded.out);
  // 0.5 s at 48000 frames a second and one channel is 24000 samples; the stereo speakers below
  // give twice that for the same time.
  EXPECT_EQ(mono.size(), 24000U);
  EXPECT_GT(peak(mono), 0.4F) << "the tap's aggregate carries the tone";
  ASSERT_EQ(loopback.exitCode, 0) << loopback.err;
  EXPECT_EQ(samplesOf(loopback.out).size(), 48000U);
  // Exactly zero, with no tolerance: a muted player must add nothing at all to the speakers' mix,
  // while the recording still has its full length.
  EXPECT_EQ(peak(samplesOf(loopback.out)), 0.0F) << "a muting tap keeps it off the speakers";
  ASSERT_EQ(played.exitCode, 0) << played.err;

  json state = server.state();
  // The server may still list the player for a moment after its process has exited, so the state
  // is polled rather than read once.
  for (int i = 0; i < 500 && !state["processes"].empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = server.state();
  }
  EXPECT_TRUE(state["processes"].empty()) << "the player's process object left with it";
  for (const auto& d : state["devices"]) EXPECT_EQ(d["running"], false) << d["uid"];
}

// One player sends NaN, as a broken one did, next to a player of a tone:
// neither the speakers nor a 44.1 kHz aggregate of a tap carry a NaN, and the
// tone reaches both whole.
TEST(Streaming, APlayersNaNReachesNoOtherClientsRecording) {
  TestServer server;
  server.ctl({"add-tap", "--uuid", "B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D", "--exclusive", "1", "--mono", "1"});
  server.ctl({"add-aggregate", "--uid", "mic", "--tap", "B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D"});
  // The speakers run at 48 kHz, so this rate forces the tap's audio through a conversion, a second
  // path on which a NaN could spread to neighbouring samples.
  server.ctl({"set-rate", "--uid", "mic", "--rate", "44100"});

  testsupport::ProcessResult tone, broken, tapped, speakers;
  std::thread tonePlayer([&] {
    tone = testsupport::runProcess(
        TAVRIN_SERVER_BIN, {"play", "--tone", "1000", "--seconds", "4", "--socket", server.socketPath()});
  });
  testsupport::RunOptions nan;
  // Two channels of 48000 frames for 4 seconds, 384000 samples, so the NaNs last as long as the
  // tone beside them.
  const std::vector<float> samples(2 * 48000 * 4, std::numeric_limits<float>::quiet_NaN());
  // Without --tone the player takes its samples from its input, as the raw bytes of the floats.
  nan.input.assign(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
  std::thread brokenPlayer(
      [&] { broken = testsupport::runProcess(TAVRIN_SERVER_BIN, {"play", "--socket", server.socketPath()}, nan); });
  for (int i = 0; i < 500 && server.state()["processes"].size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.state()["processes"].size(), 2U) << "both play";
  std::thread speakersRecorder([&] {
    speakers = testsupport::runProcess(TAVRIN_SERVER_BIN, {"record", "--uid", "BuiltInSpeakerDevice",
                                                        "--seconds", "1", "--socket", server.socketPath()});
  });
  tapped = testsupport::runProcess(TAVRIN_SERVER_BIN,
                                   {"record", "--uid", "mic", "--seconds", "1", "--socket", server.socketPath()});
  speakersRecorder.join();
  brokenPlayer.join();
  tonePlayer.join();

  for (const auto* recording : {&tapped, &speakers}) {
    ASSERT_EQ(recording->exitCode, 0) << recording->err;
    const auto recorded = samplesOf(recording->out);
    ASSERT_FALSE(recorded.empty());
    // Counted on its own because peak() passes over NaN; infinities count as well.
    EXPECT_EQ(std::count_if(recorded.begin(), recorded.end(), [](float v) { return !std::isfinite(v); }), 0)
        << recording->err;
    // Between 0.47 and 0.53: less would mean the tone was lost or cut along with the NaNs, more
    // that something was added to it.
    EXPECT_NEAR(peak(recorded), 0.5F, 0.03F) << "the tone, whole: " << recording->err;
  }
  EXPECT_EQ(json::parse(tapped.err)["sample_rate"], 44100.0);
}

// Two ways to have nothing to record: a uid no device has, and a device that exists without
// channels. Both must end the command with exit code 1 instead of an empty recording.
TEST(Streaming, RecordingNeedsADeviceWithChannels) {
  TestServer server;
  const auto result = testsupport::runProcess(
      TAVRIN_SERVER_BIN, {"record", "--uid", "nobody", "--seconds", "0.1", "--socket", server.socketPath()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(json::parse(result.err).contains("error"));
  // Made without a tap, so the aggregate has no channels.
  server.ctl({"add-aggregate", "--uid", "empty"});
  const auto empty = testsupport::runProcess(
      TAVRIN_SERVER_BIN, {"record", "--uid", "empty", "--seconds", "0.1", "--socket", server.socketPath()});
  EXPECT_EQ(empty.exitCode, 1);
}

}  // namespace
