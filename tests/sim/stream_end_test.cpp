// Streams the server ends: a streamEnd frame with the reason, then the
// connection closes; `play` and `record` say why on standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "hal/audio_codes.h"
#include "sim/protocol/call_codecs.h"
#include "sim/protocol/channel.h"
#include "sim/protocol/unix_socket.h"
#include "support/background_process.h"
#include "support/sim_fixture.h"
#include "wav_file.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using nlohmann::json;
using testsupport::SimServer;

// One way to end a running stream: ctl holds the words of the control command, status is the
// reason the stream end must carry, and what labels failed checks.
struct Change {
  const char* what;
  std::vector<std::string> ctl;
  OSStatus status;
};

// The commands name the device "Extra". The first test uses them as they stand, the second swaps
// that word for a UID of its own.
const Change kChanges[] = {
    {"removed", {"remove-device", "--uid", "Extra"}, kAudioHardwareBadDeviceError},
    {"dead", {"set-alive", "--uid", "Extra", "--alive", "0"}, kAudioHardwareBadDeviceError},
    {"rate", {"set-rate", "--uid", "Extra", "--rate", "96000"}, kAudioFormatUnsupportedDataFormatError},
};

// A stream on its own connection, whose reads give up after a while rather than hang.
struct RawStream {
  explicit RawStream(const std::string& socket) : channel(sim::wire::connectUnix(socket)) {
    // Ten seconds and no microseconds. The limit applies to each receive, so a stream that keeps
    // sending is not cut off by it.
    const timeval limit{10, 0};
    ::setsockopt(channel.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // Asks for a stream and decodes the grant from the reply. No value means either that no response
  // came or that the server answered with a non-zero status.
  std::optional<sim::wire::StreamGrant> start(AudioObjectID device, sim::StreamKind kind) {
    sim::wire::Request request;
    request.call = sim::wire::Call::startStream;
    request.object = device;
    request.data = sim::wire::encodeStreamKind(kind);
    const auto response = channel.call(request, notices);
    if (!response || response->status != 0) return std::nullopt;
    return sim::wire::decodeGrant(response->data);
  }
  // Frames until the stream's end; nullopt when the connection closes or goes quiet first.
  std::optional<sim::wire::StreamEnd> end() {
    // Frames of other types are dropped, so those already on their way when the device changed do
    // not hide the end.
    while (auto body = channel.nextStreamFrame(true, notices)) {
      if (sim::wire::frameType(*body) == sim::wire::FrameType::streamEnd)
        return sim::wire::decodeStreamEnd(*body);
    }
    return std::nullopt;
  }
  sim::wire::Channel channel;
  std::vector<sim::wire::Notification> notices;
};

TEST(StreamEnd, TheServerSaysWhyAStreamEndedAndHangsUp) {
  SimServer server;
  for (const auto& change : kChanges) {
    for (const auto kind : {sim::StreamKind::play, sim::StreamKind::record}) {
      // The same UID is added again for each change and stream kind, which is why every round
      // finishes by removing it.
      const AudioObjectID device = server.ctl({"add-device", "--uid", "Extra"})["deviceID"];
      RawStream stream(server.socketPath());
      const auto grant = stream.start(device, kind);
      ASSERT_TRUE(grant) << change.what;
      // Waiting for a first frame makes sure the stream is running before the device is changed,
      // so that the change ends it and does not prevent its start.
      ASSERT_TRUE(stream.channel.nextStreamFrame(true, stream.notices)) << "the stream runs";
      server.ctl(change.ctl);
      const auto end = stream.end();
      ASSERT_TRUE(end) << change.what;
      EXPECT_EQ(end->stream, grant->stream);
      EXPECT_EQ(end->status, change.status) << change.what;
      EXPECT_FALSE(stream.channel.nextStreamFrame(true, stream.notices)) << "then the connection closes";
      // A missing frame alone could also mean that the read timed out, so the channel is asked
      // whether the connection is really gone.
      EXPECT_TRUE(stream.channel.broken()) << change.what;
      // In the "removed" rounds the device is already gone by now, so the result of this command
      // is not checked.
      server.ctlRaw({"remove-device", "--uid", "Extra"});
    }
  }
  const json state = server.state();
  for (const auto& d : state["devices"]) EXPECT_EQ(d["running"], false) << d["uid"];
}

TEST(StreamEnd, PlayAndRecordSayWhyTheyEnded) {
  SimServer server;
  int round = 0;
  for (const auto& change : kChanges) {
    // A device of its own each round: nothing of an earlier round can answer for it.
    const std::string uid = "Extra" + std::to_string(++round);
    // Works on a copy because kChanges is shared. Only a word equal to "Extra" is replaced, so in
    // the first round "--uid", "Extra" becomes "--uid", "Extra1".
    std::vector<std::string> ctl = change.ctl;
    for (auto& word : ctl) {
      if (word == "Extra") word = uid;
    }
    server.ctl({"add-device", "--uid", uid});
    // A file of its own too: an earlier round's recording must not pass for this one's.
    const std::string wav = server.directory() + "/" + uid + ".wav";
    testsupport::BackgroundProcess player(
        TAVRIN_SIM_BIN, {"play", "--uid", uid, "--tone", "440", "--socket", server.socketPath()});
    testsupport::BackgroundProcess recorder(
        TAVRIN_SIM_BIN, {"record", "--uid", uid, "--out", wav, "--socket", server.socketPath()});
    // Both streams run once the device does and a recording has started.
    bool running = false;
    // Up to 3000 tries with 10 ms pauses, so at least 30 seconds before the test gives up.
    for (int i = 0; i < 3000 && !running; ++i) {
      const json state = server.state();
      bool playing = false;
      for (const auto& p : state["processes"]) playing = playing || p["pid"] == player.pid();
      std::error_code error;
      // More than 4096 bytes means that the file has grown well past a plain WAV header. For a
      // missing file file_size returns the largest possible value, which would pass the
      // comparison, so the error must be checked as well, and after the call.
      running = playing && std::filesystem::file_size(wav, error) > 4096 && !error;
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(running) << change.what << ": the streams never ran";
    server.ctl(ctl);
    for (auto* process : {&player, &recorder}) {
      const auto result = process->wait(10);
      ASSERT_TRUE(result) << change.what << ": still running";
      EXPECT_EQ(result->exitCode, 1) << change.what;
      // Drops the first line of standard error and keeps the rest for parsing. Without a line
      // feed, npos + 1 wraps to 0 and the whole text is kept.
      const auto lines = result->err.substr(result->err.find('\n') + 1);
      // With exceptions turned off, bad JSON gives a discarded value, which the is_object() check
      // below turns into a test failure that shows the text.
      const json said = json::parse(lines, nullptr, false);
      ASSERT_TRUE(said.is_object()) << result->err;
      // kChanges uses only these two statuses. An entry with a third one would need its own code
      // here.
      const std::string code = change.status == kAudioHardwareBadDeviceError ? "'!dev'" : "'fmt?'";
      EXPECT_NE(said["error"].get<std::string>().find(code), std::string::npos) << said;
    }
    // The recorder exits with 1, yet its file must still be readable and hold samples.
    EXPECT_GT(simtest::readWav(wav).samples.size(), 0U) << "the recording is finished";
    server.ctlRaw({"remove-device", "--uid", uid});
  }

  // The server going away.
  testsupport::BackgroundProcess recorder(
      TAVRIN_SIM_BIN, {"record", "--uid", "BuiltInSpeakerDevice", "--socket", server.socketPath()});
  bool running = false;
  for (int i = 0; i < 1000 && !running; ++i) {
    const json state = server.state();
    for (const auto& d : state["devices"]) running = running || d["running"] == true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The server may only be killed once a stream runs; earlier, the recorder could fail while
  // connecting instead.
  ASSERT_TRUE(running);
  ::kill(server.pid(), SIGKILL);
  // SIGKILL leaves the server no chance to send an end frame, so the recorder has to notice the
  // lost connection by itself.
  const auto result = recorder.wait(10);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitCode, 1);
  EXPECT_NE(result->err.find("the audio system went away"), std::string::npos) << result->err;
}

}  // namespace
