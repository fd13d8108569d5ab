// Audio lost on its way through a running server is counted at the place it
// is lost, and a server that wakes late plays every period it missed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/server/server_connection.h"
#include "platform/server/server_stream.h"
#include "support/background_process.h"
#include "support/server_fixture.h"

namespace {

using nlohmann::json;
using testsupport::TestServer;
using namespace std::chrono_literals;

constexpr const char* kTapUUID = "B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D";

// Fails the test when no device has the UID, but still has to return a value, hence ADD_FAILURE
// and an empty object instead of an ASSERT, which needs a void function.
json lossesOf(const json& state, const std::string& uid) {
  for (const auto& d : state["devices"]) {
    if (d["uid"] == uid) return d["losses"];
  }
  ADD_FAILURE() << "no device " << uid;
  return json::object();
}

void waitForAudioProcess(const TestServer& server) {
  // Polls up to 500 times with 10 ms between, so about five seconds, as the player is a separate
  // process that needs time to start and connect.
  for (int i = 0; i < 500 && server.state()["processes"].empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(server.state()["processes"].empty());
}

TEST(PeriodLosses, APlayerThatAnswersLateLosesItsAudioAtTheDeviceAndTheDeviceCountsIt) {
  TestServer server;
  server.ctl({"add-tap", "--uuid", kTapUUID, "--exclusive", "1", "--mono", "1", "--mute", "1"});
  server.ctl({"add-aggregate", "--uid", "mic", "--tap", kTapUUID});
  testsupport::BackgroundProcess player(
      TAVRIN_SERVER_BIN, {"play", "--tone", "440", "--seconds", "10", "--socket", server.socketPath()});
  waitForAudioProcess(server);
  testsupport::BackgroundProcess recorder(
      TAVRIN_SERVER_BIN, {"record", "--uid", "mic", "--seconds", "10", "--socket", server.socketPath()});
  std::this_thread::sleep_for(200ms);
  // The counters are compared with this reading, so frames lost while the player and recorder
  // started do not count.
  const json before = server.state();

  // Stopped for 15 periods, the player answers their requests only when it goes on.
  player.signal(SIGSTOP);
  std::this_thread::sleep_for(150ms);
  player.signal(SIGCONT);
  // Gives the player time to send its overdue answers and the server time to count them before the
  // second reading.
  std::this_thread::sleep_for(300ms);
  const json after = server.state();

  const auto late = [](const json& state) { return lossesOf(state, "BuiltInSpeakerDevice")["late_frames"]; };
  // Fifteen periods of 10 ms were missed, 7200 frames at 480 each. Asking for 2400 leaves room for
  // scheduling and for audio already delivered before the stop.
  EXPECT_GE(late(after).get<std::uint64_t>() - late(before).get<std::uint64_t>(), 5U * 480)
      << "the frames that came after their periods had played";
  EXPECT_EQ(lossesOf(after, "mic")["dry_frames"], 0) << "the aggregate got every period the device played";
  EXPECT_EQ(lossesOf(after, "mic")["overflow_frames"], 0);
  // The server kept running, so the loss must show as late frames and not as periods it skipped.
  EXPECT_EQ(lossesOf(after, "BuiltInSpeakerDevice")["skipped_periods"], 0);
}

TEST(PeriodLosses, AServerThatWakesLatePlaysEveryPeriodItMissed) {
  TestServer server;
  platform::ServerConnection connection(
      platform::ServerConnection::Where{{server.socketPath(), std::nullopt, std::nullopt}, {}});
  const auto speakers = server.state()["defaultOutput"].get<hal::AudioObjectID>();
  hal::OSStatus status = 0;
  auto stream = platform::ServerStream::open(audio_server::StreamKind::record, speakers, &status, connection);
  ASSERT_NE(stream, nullptr) << status;
  const double rate = stream->format().sampleRate;

  // The first block fixes the zero of both clocks: the device's sample time and the wall clock
  // read right after it.
  const auto first = stream->nextAudio();
  ASSERT_TRUE(first.has_value());
  const auto start = std::chrono::steady_clock::now();
  // Runs beside the reading loop, which may be blocked in nextAudio while the server is stopped.
  // The stop lasts from about 200 to 600 ms, leaving the other half of the 1200 ms for catching
  // up.
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    ::kill(server.pid(), SIGSTOP);
    std::this_thread::sleep_for(400ms);
    ::kill(server.pid(), SIGCONT);
  });
  std::uint64_t last = first->sampleTime;
  while (std::chrono::steady_clock::now() - start < 1200ms) {
    const auto frame = stream->nextAudio();
    ASSERT_TRUE(frame.has_value());
    last = frame->sampleTime;
  }
  // The thread is done after about 600 ms, so joining it here adds no noticeable wait to the wall
  // time taken next.
  stopper.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Sample time becomes seconds: at 48000 Hz, 57600 frames are 1.2 s.
  const double played = static_cast<double>(last - first->sampleTime) / rate;
  // Skipping would leave the device 350 ms or more behind the wall clock.
  EXPECT_NEAR(played, wall, 0.1) << "the device's time kept up with the wall clock through the stop";
  EXPECT_EQ(lossesOf(server.state(), "BuiltInSpeakerDevice")["skipped_periods"], 0);
}

}  // namespace
