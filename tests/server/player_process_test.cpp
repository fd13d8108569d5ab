// A player's process object through the server: one per process, kept while
// its streams stop and start, gone once the process has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "server/protocol/call_codecs.h"
#include "server/protocol/channel.h"
#include "server/protocol/unix_socket.h"
#include "support/background_process.h"
#include "support/server_fixture.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using nlohmann::json;
using testsupport::TestServer;

// The process object of a PID in `ctl state`; null when there is none.
json processOf(const TestServer& server, pid_t pid) {
  // One snapshot of the whole state is searched, so the entry returned is consistent in itself but
  // may be outdated by the next call.
  const json state = server.state();
  for (const auto& p : state["processes"]) {
    if (p["pid"] == pid) return p;
  }
  return nullptr;
}

// Polls until the process is there, or gone if present is false, for up to 1000 pauses of 10 ms,
// about ten seconds. It returns whatever it saw last, even after running out of time, so the
// caller has to check the result.
json waitFor(const TestServer& server, pid_t pid, bool present) {
  json process = processOf(server, pid);
  for (int i = 0; i < 1000 && process.is_null() == present; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    process = processOf(server, pid);
  }
  return process;
}

// The test process is itself the player: it opens the streams over its own connection, so its
// object is looked up by getpid().
TEST(PlayerProcess, StreamsThatStopAndStartKeepOneObjectThatTellsWhetherItPlays) {
  TestServer server;
  audio_server::wire::Channel channel(audio_server::wire::connectUnix(server.socketPath()));
  std::vector<audio_server::wire::Notification> notices;
  // Both calls share this helper. A start is sent with object 0 and its answer carries the grant;
  // a stop names the granted stream in object, and its return value is ignored.
  const auto call = [&](audio_server::wire::Call what, AudioObjectID object) {
    audio_server::wire::Request request;
    request.call = what;
    request.object = object;
    request.data = audio_server::wire::encodeStreamKind(audio_server::StreamKind::play);
    const auto response = channel.call(request, notices);
    EXPECT_TRUE(response && response->status == 0);
    return response ? audio_server::wire::decodeGrant(response->data) : std::nullopt;
  };
  json first;
  for (int round = 0; round < 3; ++round) {
    const auto grant = call(audio_server::wire::Call::startStream, 0);
    ASSERT_TRUE(grant);
    // Read once and without polling, so the server must have updated the process object before it
    // answers the call.
    const json playing = processOf(server, ::getpid());
    ASSERT_TRUE(playing.is_object());
    // The first round sets the ID that every later start and stop is compared with.
    if (round == 0) first = playing;
    EXPECT_EQ(playing["id"], first["id"]) << "round " << round;
    EXPECT_EQ(playing["running"], true);
    EXPECT_EQ(playing["runningOutput"], true);
    call(audio_server::wire::Call::stopStream, grant->stream);
    const json stopped = processOf(server, ::getpid());
    ASSERT_TRUE(stopped.is_object()) << "this process lives on, and so does its object";
    EXPECT_EQ(stopped["id"], first["id"]);
    EXPECT_EQ(stopped["running"], false);
    EXPECT_EQ(stopped["runningOutput"], false);
  }
}

// The player is a child of this test, so after the kill it stays a zombie until it is waited for.
TEST(PlayerProcess, TheObjectLeavesWhenThePlayingProcessIsKilled) {
  TestServer server;
  testsupport::BackgroundProcess player(TAVRIN_SERVER_BIN,
                                        {"play", "--tone", "440", "--socket", server.socketPath()});
  const json process = waitFor(server, player.pid(), true);
  ASSERT_TRUE(process.is_object());
  EXPECT_EQ(process["runningOutput"], true);
  // Killed and not reaped yet: a zombie has ended too.
  player.signal(SIGKILL);
  // This check has to come before player.wait, which collects the child; in the other order the
  // zombie case would go untested.
  EXPECT_TRUE(waitFor(server, player.pid(), false).is_null()) << "the object outlived its process";
  const auto result = player.wait(10);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->termSignal, SIGKILL);
}

}  // namespace
