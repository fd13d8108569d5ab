// list-processes on the PipeWire engine: one process object per PID with an
// audio stream, judged by pw-dump's clients.

#include <gtest/gtest.h>

#include "pipewire/pipewire_environment.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using testsupport::Json;

// Gives a null Json when no entry has the PID, which the callers test with is_null(). An entry
// without a PID counts as -1 and so matches no real process.
Json entryFor(const Json& listed, pid_t pid) {
  for (const Json& p : listed) {
    if (p.value("pid", -1) == pid) return p;
  }
  return Json();
}

TEST_F(PipeWireEngineTest, AStreamingPwPlayIsAProcessByItsPidRunningOutput) {
  const Json before = ok({"list-processes"});
  ASSERT_TRUE(before.is_array()) << before;
  const auto player = testsupport::startPwPlay(*pw, testsupport::writeToneWav(*pw, 1000, 20));

  Json entry;
  // The process may be listed before its stream runs, so both are awaited. The entry is captured
  // by reference: the checks below see the last one polled.
  ASSERT_TRUE(eventually([&] {
    entry = entryFor(ok({"list-processes"}), player->pid());
    return !entry.is_null() && entry.value("isRunningOutput", false);
  })) << entry;
  EXPECT_EQ(entry["isRunning"], true) << entry;
  EXPECT_NE(entry["objectID"], 0);

  // The bundle ID is the stream's client's application.id, else its binary.
  const auto graph = testsupport::dumpGraph(*pw);
  std::string expected;
  for (const Json& node : graph.nodes({"Stream/Output/Audio"})) {
    // The PID is on the client, not taken from the stream node, so each stream is followed to its
    // client through client.id.
    const Json client = graph.client(static_cast<std::uint32_t>(std::stoul(testsupport::nodeProp(node, "client.id"))));
    // The daemon sets pipewire.sec.pid from the socket's credentials, so it does not rest on what
    // the client says of itself.
    if (testsupport::nodeProp(client, "pipewire.sec.pid") != std::to_string(player->pid())) continue;
    expected = testsupport::nodeProp(client, "application.id");
    if (expected.empty()) expected = testsupport::nodeProp(client, "application.process.binary");
  }
  ASSERT_FALSE(expected.empty()) << "pw-dump shows the player's stream and client";
  EXPECT_EQ(entry["bundleID"], expected) << entry;

  // Once the player ends, its process object goes.
  player->signal(SIGTERM);
  player->wait(5);
  // A fresh list is fetched at each poll, since the server may learn of the player's end a little
  // after the process is gone.
  EXPECT_TRUE(eventually([&] { return entryFor(ok({"list-processes"}), player->pid()).is_null(); }));
}

TEST_F(PipeWireEngineTest, ARecorderIsAProcessRunningInputOnly) {
  testsupport::BackgroundProcess recorder(testsupport::programOnPath("pw-record"),
                                          {"--target", "microphone", pw->scratchDir() + "/mic.wav"}, pw->env());
  Json entry;
  ASSERT_TRUE(eventually([&] {
    entry = entryFor(ok({"list-processes"}), recorder.pid());
    // Waits for isRunning first: before the recorder streams, isRunningOutput could be false
    // simply because nothing runs yet.
    return !entry.is_null() && entry.value("isRunning", false);
  })) << entry;
  EXPECT_EQ(entry["isRunningOutput"], false) << entry;
  recorder.signal(SIGINT);
  recorder.wait(5);
}

}  // namespace
}  // namespace pwtest
