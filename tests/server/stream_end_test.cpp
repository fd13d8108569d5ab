// Streams the server ends: a streamEnd frame with the reason, then the
// connection closes; `play` and `record` say why on standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "hal/audio_codes.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/channel.h"
#include "server/protocol/unix_socket.h"
#include "support/background_process.h"
#include "support/server_fixture.h"
#include "support/wav_file.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using nlohmann::json;
using testsupport::TestServer;

struct Change {
  const char* what;
  std::vector<std::string> ctl;
  OSStatus status;
};

const Change kChanges[] = {
    {"removed", {"remove-device", "--uid", "Extra"}, kAudioHardwareBadDeviceError},
    {"dead", {"set-alive", "--uid", "Extra", "--alive", "0"}, kAudioHardwareBadDeviceError},
    {"rate", {"set-rate", "--uid", "Extra", "--rate", "96000"}, kAudioFormatUnsupportedDataFormatError},
};

// A stream on its own connection, whose reads give up after a while rather than hang.
struct RawStream {
  explicit RawStream(const std::string& socket) : channel(audio_server::wire::connectUnix(socket)) {
    const timeval limit{10, 0};
    ::setsockopt(channel.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  std::optional<audio_server::wire::StreamGrant> start(AudioObjectID device, audio_server::StreamKind kind) {
    audio_server::wire::Request request;
    request.call = audio_server::wire::Call::startStream;
    request.object = device;
    request.data = audio_server::wire::encodeStreamKind(kind);
    const auto response = channel.call(request, notices);
    if (!response || response->status != 0) return std::nullopt;
    return audio_server::wire::decodeGrant(response->data);
  }
  // Frames until the stream's end; nullopt when the connection closes or goes quiet first.
  std::optional<audio_server::wire::StreamEnd> end() {
    while (auto body = channel.nextStreamFrame(true, notices)) {
      if (audio_server::wire::frameType(*body) == audio_server::wire::FrameType::streamEnd)
        return audio_server::wire::decodeStreamEnd(*body);
    }
    return std::nullopt;
  }
  audio_server::wire::Channel channel;
  std::vector<audio_server::wire::Notification> notices;
};

TEST(StreamEnd, TheServerSaysWhyAStreamEndedAndHangsUp) {
  TestServer server;
  for (const auto& change : kChanges) {
    for (const auto kind : {audio_server::StreamKind::play, audio_server::StreamKind::record}) {
      const AudioObjectID device = server.ctl({"add-device", "--uid", "Extra"})["deviceID"];
      RawStream stream(server.socketPath());
      const auto grant = stream.start(device, kind);
      ASSERT_TRUE(grant) << change.what;
      ASSERT_TRUE(stream.channel.nextStreamFrame(true, stream.notices)) << "the stream runs";
      server.ctl(change.ctl);
      const auto end = stream.end();
      ASSERT_TRUE(end) << change.what;
      EXPECT_EQ(end->stream, grant->stream);
      EXPECT_EQ(end->status, change.status) << change.what;
      EXPECT_FALSE(stream.channel.nextStreamFrame(true, stream.notices)) << "then the connection closes";
      EXPECT_TRUE(stream.channel.broken()) << change.what;
      server.ctlRaw({"remove-device", "--uid", "Extra"});
    }
  }
  const json state = server.state();
  for (const auto& d : state["devices"]) EXPECT_EQ(d["running"], false) << d["uid"];
}

TEST(StreamEnd, PlayAndRecordSayWhyTheyEnded) {
  TestServer server;
  int round = 0;
  for (const auto& change : kChanges) {
    // A device of its own each round: nothing of an earlier round can answer for it.
    const std::string uid = "Extra" + std::to_string(++round);
    std::vector<std::string> ctl = change.ctl;
    for (auto& word : ctl) {
      if (word == "Extra") word = uid;
    }
    server.ctl({"add-device", "--uid", uid});
    // A file of its own too: an earlier round's recording must not pass for this one's.
    const std::string wav = server.directory() + "/" + uid + ".wav";
    testsupport::BackgroundProcess player(
        TAVRIN_SERVER_BIN, {"play", "--uid", uid, "--tone", "440", "--socket", server.socketPath()});
    testsupport::BackgroundProcess recorder(
        TAVRIN_SERVER_BIN, {"record", "--uid", uid, "--out", wav, "--socket", server.socketPath()});
    // Both streams run once the device does and a recording has started.
    bool running = false;
    for (int i = 0; i < 3000 && !running; ++i) {
      const json state = server.state();
      bool playing = false;
      for (const auto& p : state["processes"]) playing = playing || p["pid"] == player.pid();
      std::error_code error;
      running = playing && std::filesystem::file_size(wav, error) > 4096 && !error;
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(running) << change.what << ": the streams never ran";
    server.ctl(ctl);
    for (auto* process : {&player, &recorder}) {
      const auto result = process->wait(10);
      ASSERT_TRUE(result) << change.what << ": still running";
      EXPECT_EQ(result->exitCode, 1) << change.what;
      const auto lines = result->err.substr(result->err.find('\n') + 1);
      const json said = json::parse(lines, nullptr, false);
      ASSERT_TRUE(said.is_object()) << result->err;
      const std::string code = change.status == kAudioHardwareBadDeviceError ? "'!dev'" : "'fmt?'";
      EXPECT_NE(said["error"].get<std::string>().find(code), std::string::npos) << said;
    }
    EXPECT_GT(testsupport::readWav(wav).samples.size(), 0U) << "the recording is finished";
    server.ctlRaw({"remove-device", "--uid", uid});
  }

  // The server going away, under a recorder and a player.
  // Recording to a file, so that the test sees the recording has begun before the server goes.
  const std::string wav = server.directory() + "/gone.wav";
  testsupport::BackgroundProcess recorder(
      TAVRIN_SERVER_BIN, {"record", "--uid", "BuiltInSpeakerDevice", "--out", wav, "--socket", server.socketPath()});
  testsupport::BackgroundProcess player(TAVRIN_SERVER_BIN,
                                        {"play", "--tone", "440", "--socket", server.socketPath()});
  bool running = false;
  for (int i = 0; i < 1000 && !running; ++i) {
    const json state = server.state();
    bool playing = false;
    for (const auto& p : state["processes"]) playing = playing || p["pid"] == player.pid();
    std::error_code error;
    const bool recording = std::filesystem::file_size(wav, error) > 4096 && !error;
    for (const auto& d : state["devices"]) running = running || (playing && recording && d["running"] == true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(running);
  ::kill(server.pid(), SIGKILL);
  for (auto* process : {&recorder, &player}) {
    const auto result = process->wait(10);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 1);
    EXPECT_NE(result->err.find("the audio system went away"), std::string::npos) << result->err;
  }
}

}  // namespace
