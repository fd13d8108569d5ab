// Input a client may send that the server must refuse, never act on wrongly
// or die of: empty audio, numbers too large for their field, text that is
// not UTF-8.
#include <gtest/gtest.h>

#include "hal/audio_codes.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/channel.h"
#include "server/protocol/unix_socket.h"
#include "support/server_fixture.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using nlohmann::json;
using testsupport::TestServer;

// Sends one request and waits for its answer, dropping any notifications that came along. Callers
// assert on the optional before reading it, since a server that died or hung up has no answer to
// give.
std::optional<audio_server::wire::Response> call(audio_server::wire::Channel& channel, audio_server::wire::Call what, std::string data,
                                        AudioObjectID object = 0) {
  audio_server::wire::Request request;
  request.call = what;
  request.object = object;
  request.data = std::move(data);
  std::vector<audio_server::wire::Notification> notices;
  return channel.call(std::move(request), notices);
}

// Starts a real stream first, so that the empty frame names a stream this connection owns and
// cannot be refused merely for an unknown ID.
TEST(ServerHostileInput, AnAudioFrameWithoutSamplesPlacesNothingAndTheStreamGoesOn) {
  TestServer server;
  audio_server::wire::Channel player(audio_server::wire::connectUnix(server.socketPath()));
  const auto started =
      call(player, audio_server::wire::Call::startStream, audio_server::wire::encodeStreamKind(audio_server::StreamKind::play));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 0);
  const auto grant = audio_server::wire::decodeGrant(started->data);
  ASSERT_TRUE(grant);

  // Zero samples from a null pointer at sample time 0: a frame with a head and no audio.
  std::string frame;
  audio_server::wire::encodeAudio(grant->stream, 0, nullptr, 0, frame);
  ASSERT_TRUE(audio_server::wire::sendAll(player.fd(), frame));
  // An audio frame gets no answer of its own. The ping follows it on the same connection, where
  // bytes arrive in order, so a pong shows that the server read past the frame.
  const auto pong = call(player, audio_server::wire::Call::ctl, R"({"verb":"ping"})");
  ASSERT_TRUE(pong) << "the connection is still served";
  EXPECT_EQ(json::parse(pong->data)["pid"], server.pid());
  EXPECT_EQ(server.state()["processes"].size(), 1U) << "the player still plays";
}

// The numbers fail in different ways. 4294967298 is 2^32 + 2 and would be cut to 2, as would
// -4294967294; 4294967297 would become 1, and the pid 4294967296 would become 0. 1e300 fits no
// integer type, 2.5 is not whole, and -1 would wrap round in an unsigned element.
TEST(ServerHostileInput, CtlNumbersTooLargeForTheirFieldAreRefused) {
  TestServer server;
  audio_server::wire::Channel channel(audio_server::wire::connectUnix(server.socketPath()));
  // Cut to 32 bits, several of these would name an object that exists.
  const char* requests[] = {
      R"({"verb":"remove-object","id":4294967298})",
      R"({"verb":"remove-object","id":1e300})",
      R"({"verb":"remove-object","id":-4294967294})",
      R"({"verb":"remove-object","id":2.5})",
      R"({"verb":"remove-device","id":18446744073709551615})",
      R"({"verb":"notify","object":4294967297,"selector":1684370979})",
      R"({"verb":"notify","object":1,"selector":1e40})",
      R"({"verb":"set-default","outputId":4294967298})",
      R"({"verb":"remove-process","pid":4294967296})",
      R"({"verb":"fail","call":"get","status":1e19})",
      R"({"verb":"fail","call":"get","status":1,"times":1e30})",
      R"({"verb":"fail","call":"get","status":1,"element":-1})",
      R"({"verb":"add-tap","uuid":"B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D","processes":[1e20]})",
      R"({"verb":"add-tap","uuid":"B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D","muteBehavior":4294967297})",
  };
  const json before = server.state();
  for (const char* request : requests) {
    const auto answer = call(channel, audio_server::wire::Call::ctl, request);
    ASSERT_TRUE(answer) << request;
    EXPECT_EQ(answer->status, 1) << request;
    const json error = json::parse(answer->data, nullptr, false);
    ASSERT_TRUE(error.contains("error")) << request << " -> " << answer->data;
    // The wording matters as much as the status: an error such as an unknown object would mean the
    // number had been converted and then looked up.
    EXPECT_NE(error["error"].get<std::string>().find("must be an integer"), std::string::npos) << error;
  }
  EXPECT_EQ(server.state(), before) << "nothing was changed";
  // A stored fault is looked for by its effect. The three fail requests all aim at get, so an
  // ordinary get of the device list is made, and it must still succeed.
  audio_server::wire::Request get;
  get.call = audio_server::wire::Call::get;
  get.object = kAudioObjectSystemObject;
  get.address = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  get.room = 1024;
  std::vector<audio_server::wire::Notification> notices;
  EXPECT_EQ(channel.call(get, notices)->status, 0) << "no fault was added";
}

// Each string breaks UTF-8 differently. The byte ff occurs nowhere in it, c3 must be followed by a
// continuation byte and 28 is not one, and ed a0 80 would encode the surrogate U+D800, which UTF-8
// forbids. They sit in a uid, a name and the verb itself.
TEST(ServerHostileInput, TextThatIsNotUTF8IsRefusedOnTheWireAndOnTheCommandLine) {
  TestServer server;
  audio_server::wire::Channel channel(audio_server::wire::connectUnix(server.socketPath()));
  for (const std::string& request :
       {std::string("{\"verb\":\"add-device\",\"uid\":\"\xff\"}"),
        std::string("{\"verb\":\"add-device\",\"uid\":\"u\",\"name\":\"\xc3\x28\"}"),
        std::string("{\"verb\":\"add-\xed\xa0\x80\"}")}) {
    const auto answer = call(channel, audio_server::wire::Call::ctl, request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 1);
    EXPECT_TRUE(json::parse(answer->data, nullptr, false).contains("error")) << answer->data;
  }
  for (const auto& flag : {"--uid", "--name"}) {
    // The uid "ok" is valid, so the bad byte alone can cause the refusal. In the first round --uid
    // is given twice and the second value is the bad one. The exit status is 2, where the same
    // fault on the wire answers 1.
    const auto result = server.ctlRaw({"add-device", "--uid", "ok", flag, "bad\xfe"});
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_TRUE(json::parse(result.err, nullptr, false).contains("error")) << result.err;
  }
  EXPECT_EQ(server.state()["devices"].size(), 4U) << "no device was added and the server lives";
}

// JSON nested 150,000 deep (300 KB) once ended the server with everything the
// user had in it. Each call that reads JSON refuses it and the server goes on.
TEST(ServerHostileInput, DeeplyNestedJSONIsRefusedAndTheServerKeepsItsObjects) {
  TestServer server;
  const std::string uuid = "B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D";
  // The tap and the aggregate that uses it are made first, so there is something to lose. The
  // tap's ID also lets the setTapDescription case name an object that exists.
  const json tapID = server.ctl({"add-tap", "--uuid", uuid})["tapID"];
  server.ctl({"add-aggregate", "--uid", "kept", "--tap", uuid});
  const json before = server.state();

  // The brackets balance, so this is well-formed JSON and its depth is the only thing wrong with
  // it.
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  const struct {
    const char* what;
    audio_server::wire::Call call;
    std::string data;
    AudioObjectID object;
  } cases[] = {
      {"ctl", audio_server::wire::Call::ctl, R"({"verb":"add-device","uid":"x","name":)" + deep + "}", 0},
      {"aggregate", audio_server::wire::Call::createAggregate, R"({"uid":"y","name":"y","taps":)" + deep + "}", 0},
      {"tap", audio_server::wire::Call::createTap, R"({"name":)" + deep + "}", 0},
      {"tap description", audio_server::wire::Call::setTapDescription, R"({"processes":)" + deep + "}",
       tapID.get<AudioObjectID>()},
  };
  audio_server::wire::Channel channel(audio_server::wire::connectUnix(server.socketPath()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = call(channel, c.call, c.data, c.object);
    ASSERT_TRUE(answer) << "the server answered";
    // Only a non-zero status is asked for here, because the four calls need not share one error
    // code.
    EXPECT_NE(answer->status, 0);
  }
  // Sends the ctl case again to read its message. The text must name the nesting, so a refusal for
  // some other reason does not pass.
  const auto refused = call(channel, audio_server::wire::Call::ctl, cases[0].data);
  ASSERT_TRUE(refused);
  EXPECT_NE(json::parse(refused->data)["error"].get<std::string>().find("nests deeper than"), std::string::npos)
      << refused->data;
  EXPECT_EQ(server.ctl({"ping"})["pid"], server.pid());
  EXPECT_EQ(server.state(), before) << "the tap and aggregate are still there, and nothing was added";
}

// Runs eight clients for four seconds with a fixed seed. The counts of calls and malformed frames
// must be above zero, or a run that sent nothing harmful would pass; the ping at the end shows the
// same server process still answering.
TEST(ServerHostileInput, ManyRandomClientsLeaveTheServerServing) {
  TestServer server;
  const auto run = testsupport::runProcess(
      TAVRIN_RANDOM_CLIENTS_BIN,
      {"--socket", server.socketPath(), "--seconds", "4", "--clients", "8", "--seed", "7"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const json report = json::parse(run.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << run.out;
  EXPECT_GT(report["calls"], 0) << report;
  EXPECT_GT(report["malformed_frames"], 0) << report;
  EXPECT_EQ(report["probe_failures"], 0) << report;
  EXPECT_EQ(server.ctl({"ping"})["pid"], server.pid());
}

}  // namespace
