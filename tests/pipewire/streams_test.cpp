// Clients' streams on the PipeWire engine, judged with PipeWire's own tools:
// a player is heard on its sink at its pitch and level and counts as its own
// process, follows the default sink when it plays to the default, ends as on
// the simulated machine, and leaves the graph as it found it; a recorder of a
// sink gets what pw-play plays there.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pipewire/pipewire_environment.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/channel.h"
#include "server/protocol/unix_socket.h"
#include "support/pipewire_tools.h"
#include "support/wav_file.h"

namespace pwtest {
namespace {

using testsupport::BackgroundProcess;
using testsupport::Json;

// The server's own client: `play` and `record` with the server's socket.
std::unique_ptr<BackgroundProcess> streamClient(const testsupport::TestServer& server,
                                                const testsupport::PrivatePipeWire& pw,
                                                std::vector<std::string> args) {
  args.insert(args.end(), {"--socket", server.socketPath()});
  return std::make_unique<BackgroundProcess>(TAVRIN_SERVER_BIN, args, pw.env());
}

// The stream node the server made for the process; null when there is none.
Json streamOf(const testsupport::PipeWireGraph& graph, pid_t pid) {
  for (const Json& node : graph.nodes({"Stream/Output/Audio", "Stream/Input/Audio"})) {
    if (testsupport::nodeProp(node, "application.process.id") == std::to_string(pid)) return node;
  }
  return Json();
}

bool streamRuns(const testsupport::PrivatePipeWire& pw, pid_t pid) {
  const Json node = streamOf(testsupport::dumpGraph(pw), pid);
  return !node.is_null() && node["info"].value("state", "") == "running";
}

Json processEntry(const Json& listed, pid_t pid) {
  for (const Json& p : listed) {
    if (p.value("pid", -1) == pid) return p;
  }
  return Json();
}

// Node names and links (by their ends' node names), sorted: what a client may leave behind.
std::vector<std::string> graphShape(const testsupport::PrivatePipeWire& pw) {
  const auto graph = testsupport::dumpGraph(pw);
  std::map<std::uint32_t, std::string> names;
  std::vector<std::string> shape;
  for (const Json& o : graph.objects()) {
    if (o.value("type", "") != "PipeWire:Interface:Node") continue;
    names[o["id"].get<std::uint32_t>()] = testsupport::nodeProp(o, "node.name");
    shape.push_back("node " + testsupport::nodeProp(o, "node.name"));
  }
  for (const Json& o : graph.objects()) {
    if (o.value("type", "") != "PipeWire:Interface:Link") continue;
    const Json& info = o["info"];
    shape.push_back("link " + names[info.value("output-node-id", 0U)] + " -> " +
                    names[info.value("input-node-id", 0U)]);
  }
  std::sort(shape.begin(), shape.end());
  return shape;
}

std::uint32_t nodeId(const testsupport::PrivatePipeWire& pw, const std::string& name) {
  const Json node = testsupport::dumpGraph(pw).node(name);
  return node.is_null() ? 0 : node["id"].get<std::uint32_t>();
}

// Each case of a table on a fresh daemon and server (the first has SetUp's).
void restartFor(std::size_t index, testsupport::PrivatePipeWire*& pw,
                std::unique_ptr<testsupport::TestServer>& server) {
  if (index == 0) return;
  server.reset();
  pw = &freshDaemon();
  server = pipewireServer(*pw);
}

void expectTone(const testsupport::Recording& recording, double hz, const std::string& where) {
  const auto tone = testsupport::analyseTone(recording);
  EXPECT_NEAR(tone.frequency, hz, hz * 0.02) << where;
  // `play --tone` plays at half scale: a sine of RMS 0.354.
  EXPECT_NEAR(tone.rms, 0.354, 0.05) << where;
}

TEST_F(PipeWireEngineTest, APlayerIsHeardOnTheDefaultSinkAsAProcessOfItsOwn) {
  const auto shapeBefore = graphShape(*pw);
  auto player = streamClient(*server, *pw, {"play", "--tone", "1000"});
  ASSERT_TRUE(eventually([&] { return streamRuns(*pw, player->pid()); }, 10)) << "no running stream node";

  const auto graph = testsupport::dumpGraph(*pw);
  const Json node = streamOf(graph, player->pid());
  EXPECT_EQ(testsupport::nodeProp(node, "media.class"), "Stream/Output/Audio");
  // The node is the server's (its client's PID), on behalf of the player.
  const Json client =
      graph.client(static_cast<std::uint32_t>(std::stoul(testsupport::nodeProp(node, "client.id"))));
  EXPECT_EQ(testsupport::nodeProp(client, "pipewire.sec.pid"), std::to_string(server->pid()));

  expectTone(testsupport::recordSink(*pw, "speakers", 1.0), 1000, "on the speakers' monitor");

  Json entry;
  EXPECT_TRUE(eventually([&] {
    entry = processEntry(ok({"list-processes"}), player->pid());
    return !entry.is_null() && entry.value("isRunningOutput", false);
  })) << entry;
  EXPECT_EQ(entry.value("bundleID", ""), "tavrin-audio-server")
      << "the player's executable, not the server's client";
  EXPECT_TRUE(processEntry(ok({"list-processes"}), server->pid()).is_null()) << "the server plays for others";

  player->signal(SIGTERM);
  ASSERT_TRUE(player->wait(5));
  EXPECT_TRUE(eventually([&] { return graphShape(*pw) == shapeBefore; }))
      << "a node or link of the player stayed";
  EXPECT_TRUE(eventually([&] { return processEntry(ok({"list-processes"}), player->pid()).is_null(); }));
}

// A process whose stream stops and starts again, even on a new connection (as
// the relay's engine does when the default sink changes), keeps one process
// object, so a tap listing it goes on covering its next stream. (The object
// leaves once the process ends: see the player above.)
TEST_F(PipeWireEngineTest, AClientsProcessObjectOutlivesItsStreamsStoppingAndStarting) {
  using audio_server::wire::Call;
  auto channel =
      std::make_unique<audio_server::wire::Channel>(audio_server::wire::connectUnix(server->socketPath()));
  std::vector<audio_server::wire::Notification> notices;
  const auto call = [&](Call what, std::uint32_t object) {
    audio_server::wire::Request request;
    request.call = what;
    request.object = object;
    request.data = audio_server::wire::encodeStreamKind(audio_server::StreamKind::play);
    const auto response = channel->call(request, notices);
    EXPECT_TRUE(response && response->status == 0);
    return response ? audio_server::wire::decodeGrant(response->data) : std::nullopt;
  };
  const auto own = [&] { return processEntry(server->state()["processes"], ::getpid()); };
  Json first;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2)
      channel = std::make_unique<audio_server::wire::Channel>(
          audio_server::wire::connectUnix(server->socketPath()));
    const auto grant = call(Call::startStream, 0);
    ASSERT_TRUE(grant);
    ASSERT_TRUE(eventually([&] { return !streamOf(testsupport::dumpGraph(*pw), ::getpid()).is_null(); }, 10));
    ASSERT_TRUE(eventually([&] { return !own().is_null(); })) << server->state().dump();
    if (round == 0) first = own();
    EXPECT_EQ(own()["id"], first["id"]);
    call(Call::stopStream, grant->stream);
    ASSERT_TRUE(eventually([&] { return streamOf(testsupport::dumpGraph(*pw), ::getpid()).is_null(); }));
    EXPECT_TRUE(eventually([&] {
      const Json stopped = own();
      return !stopped.is_null() && stopped["id"] == first["id"] && stopped["runningOutput"] == false;
    })) << "this process lives on, and so does its object: "
        << own();
  }
}

TEST_F(PipeWireEngineTest, OnlyTheServersOwnNodesMayNameAnotherProcess) {
  // pw-play claims to be PID 1; the daemon knows better, and so does the mirror.
  BackgroundProcess impostor(
      testsupport::programOnPath("pw-play"),
      {"-P", "{ application.process.id = 1 }", testsupport::writeToneWav(*pw, 1000, 20)}, pw->env());
  Json listed;
  ASSERT_TRUE(eventually([&] {
    listed = ok({"list-processes"});
    return !processEntry(listed, impostor.pid()).is_null();
  })) << listed;
  EXPECT_TRUE(processEntry(listed, 1).is_null()) << listed;
}

TEST_F(PipeWireEngineTest, DefaultSinkChangesDuringPlay) {
  struct Case {
    const char* name;
    bool byHelper;          // set-default-output, else wpctl set-default
    const char* playerUid;  // "" plays to the default
    const char* heardOn;
  };
  const Case cases[] = {
      {"wpctl, player on the default", false, "", "headphones"},
      {"set-default-output, player on the default", true, "", "headphones"},
      {"wpctl, player on the speakers", false, "speakers", "speakers"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    restartFor(i, pw, server);
    std::vector<std::string> args{"play", "--tone", "1000"};
    if (*c.playerUid != 0) args.insert(args.end(), {"--uid", c.playerUid});
    auto player = streamClient(*server, *pw, args);
    ASSERT_TRUE(eventually([&] { return streamRuns(*pw, player->pid()); }, 10));

    if (c.byHelper) {
      ok({"set-default-output", "--uid", "headphones"});
    } else {
      ASSERT_EQ(pw->tool("wpctl", {"set-default", std::to_string(nodeId(*pw, "headphones"))}).exitCode, 0);
    }
    ASSERT_TRUE(eventually([&] {
      return testsupport::nameInValue(testsupport::readMetadata(*pw, "default")["default.audio.sink"]) ==
             "headphones";
    }));
    expectTone(testsupport::recordSink(*pw, c.heardOn, 1.0), 1000, c.heardOn);
    EXPECT_TRUE(streamRuns(*pw, player->pid())) << "the stream went on";
    player->signal(SIGTERM);
    ASSERT_TRUE(player->wait(5));
  }
}

TEST_F(PipeWireEngineTest, StreamsEndAsOnTheSimulatedMachine) {
  struct Case {
    const char* name;
    const char* expected;  // the player's last error line names the status
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the device goes away", "('!dev')",
       [this] {
         EXPECT_EQ(pw->tool("pw-cli", {"destroy", std::to_string(nodeId(*pw, "passing_sink"))}).exitCode, 0);
       }},
      {"the device's rate changes", "('fmt?')",
       [this] {
         ok({"set-nominal-rate", "--uid", "passing_sink", "--rate", "44100"});
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    restartFor(i, pw, server);
    ASSERT_EQ(pw->tool("pw-cli", {"create-node", "adapter",
                                  "{ factory.name=support.null-audio-sink node.name=passing_sink "
                                  "media.class=Audio/Sink object.linger=true audio.position=[ FL FR ] }"})
                  .exitCode,
              0);
    ASSERT_TRUE(
        eventually([&] { return ok({"list-devices"}).dump().find("passing_sink") != std::string::npos; }));
    auto player = streamClient(*server, *pw, {"play", "--tone", "1000", "--uid", "passing_sink"});
    ASSERT_TRUE(eventually([&] { return streamRuns(*pw, player->pid()); }, 10));
    c.change();
    const auto ended = player->wait(10);
    ASSERT_TRUE(ended.has_value()) << "the player was not told";
    EXPECT_EQ(ended->exitCode, 1);
    EXPECT_NE(ended->err.find(c.expected), std::string::npos) << ended->err;
    EXPECT_TRUE(streamOf(testsupport::dumpGraph(*pw), player->pid()).is_null());
  }
}

TEST_F(PipeWireEngineTest, PlayersLeaveNothingBehind) {
  for (const bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "end of input");
    const auto before = graphShape(*pw);
    auto player = streamClient(
        *server, *pw,
        bySignal ? std::vector<std::string>{"play", "--tone", "1000"} : std::vector<std::string>{"play"});
    if (!bySignal) {
      // A fifth of a second of float32 stereo, then the end of its input.
      const std::vector<float> samples(48000 / 5 * 2, 0.25F);
      player->writeInput(std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * 4));
    }
    ASSERT_TRUE(
        eventually([&] { return !streamOf(testsupport::dumpGraph(*pw), player->pid()).is_null(); }, 10));
    if (bySignal) {
      player->signal(SIGTERM);
    } else {
      player->closeInput();
    }
    ASSERT_TRUE(player->wait(10));
    EXPECT_TRUE(eventually([&] { return graphShape(*pw) == before; }))
        << "a node or link of the player stayed";
  }
}

TEST_F(PipeWireEngineTest, ARecorderOfASinkGetsWhatItPlays) {
  const auto player = testsupport::startPwPlay(*pw, testsupport::writeToneWav(*pw, 1000, 20), "speakers");
  const std::string path = pw->scratchDir() + "/speakers.wav";
  auto recorder =
      streamClient(*server, *pw, {"record", "--uid", "speakers", "--seconds", "1", "--out", path});
  const auto ended = recorder->wait(10);
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(ended->exitCode, 0) << ended->err;
  const auto wav = testsupport::readWav(path);
  ASSERT_EQ(wav.rate, 48000U);
  ASSERT_EQ(wav.channels, 2U);
  EXPECT_EQ(wav.samples.size(), std::size_t{48000} * wav.channels) << "a second, as asked";
  // Not the default source's 440 Hz: the sink's own monitor.
  expectTone({wav.rate, wav.channels, wav.samples}, 1000, "recorded from the speakers");
  EXPECT_TRUE(streamOf(testsupport::dumpGraph(*pw), recorder->pid()).is_null())
      << "the recorder's node stayed";
}

}  // namespace
}  // namespace pwtest
