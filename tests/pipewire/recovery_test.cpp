// Autostart picks the engine by whether PipeWire answers; a server killed or
// a PipeWire restarted never leaves the helper hanging, and the next command
// works again, with what a killed server had taken off its sink put back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipewire/autostart_fixture.h"
#include "pipewire/pipewire_environment.h"
#include "support/background_process.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"
#include "support/processes_mentioning.h"
#include "support/relay_comeback.h"

namespace pwtest {
namespace {

using testsupport::Json;

TEST_F(Autostart, PicksPipeWireWhenItAnswers) {
  EXPECT_EQ(uidsOf(ok({"list-devices"})), kPipeWireDevices);
  EXPECT_EQ(serverState().value("engine", ""), "pipewire");
}

TEST_F(Autostart, PicksTheSimulatedMachineWithoutPipeWire) {
  pw->stop();
  const Json listed = ok({"list-devices"});
  // The simulated machine's own devices, as a fresh machine has always had them.
  EXPECT_EQ(uidsOf(listed).count("BuiltInSpeakerDevice"), 1U) << listed;
  EXPECT_EQ(serverState().value("engine", ""), "sim");
}

TEST_F(Autostart, TheServerKilledAndPipeWireRestartedTheNextCommandWorks) {
  ok({"list-devices"});
  const pid_t first = serverPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(testsupport::waitForExit(first, 5));
  pw->stop();
  pw->start();

  EXPECT_EQ(uidsOf(ok({"list-devices"})), kPipeWireDevices);
  EXPECT_NE(serverPid(), first) << "a new server serves";
  const Json muted = ok({"set-mute", "--uid", "headphones", "--on", "1"});
  EXPECT_EQ(muted["method"], "mute") << muted;
  const Json node = testsupport::dumpGraph(*pw).node("headphones");
  EXPECT_TRUE(testsupport::wpctlVolume(*pw, node["id"].get<std::uint32_t>()).muted);
}

TEST_F(Autostart, PipeWireRestartedUnderARunningServerTheNextCommandsWork) {
  ok({"list-devices"});
  pw->stop();
  pw->start();
  // The server reconnects, or ends and the next run starts one: either way
  // the commands come back to PipeWire's devices within a bounded time.
  Json listed;
  EXPECT_TRUE(eventually(
      [&] {
        const auto run = helper({"list-devices"});
        listed = run.exitCode == 0 ? Json::parse(run.out, nullptr, false) : Json();
        return uidsOf(listed) == kPipeWireDevices;
      },
      15))
      << listed;
  EXPECT_EQ(serverState().value("engine", ""), "pipewire");
}

// The relay starts the next server itself; the pair it makes again there has
// new IDs, and the relay tells that microphone alive.
TEST_F(Autostart, TheServerKilledUnderARelayTheRemadeMicrophoneIsToldAlive) {
  testsupport::BackgroundProcess relay(TAVRIN_HELPER_BIN, {"relay", "--mic"}, pw->env());
  ASSERT_EQ(testsupport::nextLine(relay, 20).value("event", ""), "ready");
  const pid_t first = serverPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  const auto comeback = testsupport::followComeback(relay, 30, 2);
  ASSERT_FALSE(comeback.restored.is_null()) << "the microphone never came back";
  EXPECT_EQ(comeback.restored.value("remade", false), true);
  EXPECT_NE(serverPid(), first) << "a new server serves";
  EXPECT_EQ(serverState().value("engine", ""), "pipewire");
  testsupport::expectToldDeadAtMostOnceThenAlive(comeback);
  relay.signal(SIGTERM);
  EXPECT_FALSE(testsupport::nextEvent(relay, "stopped", 20).contains("cleanup_error"));
}

// A player on the speakers, linked there by the session manager.
bool onSpeakers(const testsupport::PrivatePipeWire& pw) {
  const auto links = testsupport::graphSets(testsupport::dumpGraph(pw)).links;
  return std::any_of(links.begin(), links.end(), [](const std::string& link) {
    return link.find(" -> speakers:playback_") != std::string::npos;
  });
}

// A muting tap takes the player off its sink; whoever ends the server, the player plays again.
TEST_F(Autostart, WhatAMutingServerTookOffItsSinkComesBackHoweverTheServerEnds) {
  constexpr double kTone = 660;
  const auto player = testsupport::startPwPlay(*pw, testsupport::writeToneWav(*pw, kTone, 120));
  const std::string record = socket + ".muted-streams";
  const auto muteAndCheck = [&] {
    ok({"start-system", "--mute", "muted"});
    EXPECT_TRUE(eventually([&] { return !onSpeakers(*pw); }));
    EXPECT_TRUE(testsupport::silent(testsupport::recordSink(*pw, "speakers", 1)));
    EXPECT_TRUE(std::filesystem::exists(record));
  };
  const auto playsAgain = [&] {
    EXPECT_TRUE(eventually([&] { return onSpeakers(*pw); }));
    EXPECT_TRUE(testsupport::hearsOnly(testsupport::recordSink(*pw, "speakers", 1), kTone));
  };

  {
    SCOPED_TRACE("SIGKILL, then the next run");
    muteAndCheck();
    const pid_t killed = serverPid();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(testsupport::waitForExit(killed, 5));
    // Nobody else puts it back: the session manager believes it still linked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(onSpeakers(*pw));
    ok({"list-devices"});
    EXPECT_NE(serverPid(), killed);
    playsAgain();
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  {
    SCOPED_TRACE("stop");
    muteAndCheck();
    ok({"stop"});
    playsAgain();
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  {
    SCOPED_TRACE("the server terminated while muting");
    muteAndCheck();
    const pid_t ended = serverPid();
    ASSERT_EQ(::kill(ended, SIGTERM), 0);
    ASSERT_TRUE(testsupport::waitForExit(ended, 10));
    playsAgain();
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

// The UID list-devices marks as the default input; empty when none is.
std::string listedDefaultInput(const Json& listed) {
  for (const Json& device : listed) {
    if (device.value("isDefaultInput", false)) return device.value("uid", "");
  }
  return "";
}

// WirePlumber's "default" metadata goes with it and a new one comes: the default input is what the
// new one says last, while the system aggregate (a source too) is being recorded and after it is gone.
TEST_F(PipeWireEngineTest, TheDefaultInputFollowsTheMetadataThroughWirePlumberRestarts) {
  ok({"start-system"});
  testsupport::BackgroundProcess recorder(
      testsupport::programOnPath("pw-record"),
      {"--target", testsupport::kSystemUID, pw->scratchDir() + "/held.wav"}, pw->env());
  ASSERT_TRUE(testsupport::awaitStreamRunning(*pw, recorder.pid()));
  std::string shown;
  std::string listed;
  const auto agree = [&] {
    shown = testsupport::nameInValue(testsupport::readMetadata(*pw, "default")["default.audio.source"]);
    listed = listedDefaultInput(ok({"list-devices"}));
    return !shown.empty() && shown == listed;
  };
  for (int restart = 1; restart <= 20; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    pw->restartWirePlumber();
    eventually(agree, 10);
    EXPECT_EQ(listed, shown);
  }
  recorder.signal(SIGINT);
  recorder.wait(5);
  ok({"stop"});
  eventually(agree, 10);
  EXPECT_EQ(listed, shown);
}

// A simulated machine that `auto` chose because PipeWire was away stands in
// only until PipeWire answers: that server ends, and the next command is
// served by one on pipewire. One asked for by name stays.
struct StandIn {
  const char* name;
  bool byName;  // started as `serve --engine sim`, else autostarted (auto)
  bool handsOver;
};

class SimulatedWhilePipeWireAway : public Autostart, public ::testing::WithParamInterface<StandIn> {};

TEST_P(SimulatedWhilePipeWireAway, HandsOverOncePipeWireAnswersUnlessAskedFor) {
  pw->stop();
  std::unique_ptr<testsupport::BackgroundProcess> named;
  if (GetParam().byName) {
    // Where the helper would make it: a server named a socket makes no directory.
    // An earlier test of this process may have left it.
    const auto directory = std::filesystem::path(socket).parent_path();
    ASSERT_TRUE(::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) << directory;
    auto env = pw->env();
    named = std::make_unique<testsupport::BackgroundProcess>(
        TAVRIN_SERVER_BIN, std::vector<std::string>{"serve", "--engine", "sim", "--socket", socket}, env);
    ASSERT_TRUE(eventually([&] { return serverPid() > 0; }, 10));
  }
  EXPECT_EQ(uidsOf(ok({"list-devices"})).count("BuiltInSpeakerDevice"), 1U);
  const pid_t standIn = serverPid();
  ASSERT_GT(standIn, 0);
  pw->start();
  EXPECT_EQ(testsupport::waitForExit(standIn, 10), GetParam().handsOver);
  const Json listed = ok({"list-devices"});
  if (GetParam().handsOver) {
    EXPECT_EQ(uidsOf(listed), kPipeWireDevices);
    EXPECT_EQ(serverState().value("engine", ""), "pipewire");
    EXPECT_NE(serverPid(), standIn);
  } else {
    EXPECT_EQ(uidsOf(listed).count("BuiltInSpeakerDevice"), 1U) << listed;
    EXPECT_EQ(serverState().value("engine", ""), "sim");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SimulatedWhilePipeWireAway,
                         ::testing::Values(StandIn{"ChosenByAuto", false, true},
                                           StandIn{"AskedFor", true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// The autostarted server says in its log what it did and why: a user can
// read why the microphone vanished.
TEST_F(Autostart, TheServerLogsItsStartItsEngineAndTheLossOfPipeWire) {
  ok({"list-devices"});
  const pid_t first = serverPid();
  pw->kill();
  ASSERT_TRUE(testsupport::waitForExit(first, 10)) << "the server outlived its daemon";
  pw->start();
  ok({"list-devices"});

  std::ifstream file(logPath());
  ASSERT_TRUE(file) << "no log at " << logPath();
  std::vector<Json> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(Json::parse(line, nullptr, false));
    EXPECT_TRUE(lines.back().contains("time") && lines.back().contains("pid")) << line;
  }
  const auto has = [&](pid_t pid, const std::function<bool(const Json&)>& what) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const Json& line) { return line.value("pid", 0) == pid && what(line); });
  };
  const auto event = [](const std::string& name) {
    return [name](const Json& line) { return line.value("event", "") == name; };
  };
  EXPECT_TRUE(has(first, event("starting")));
  EXPECT_TRUE(has(first, [](const Json& line) {
    return line.value("event", "") == "engine_chosen" && line.value("engine", "") == "pipewire" &&
           !line.value("why", "").empty();
  }));
  EXPECT_TRUE(has(first, [](const Json& line) {
    return line.value("event", "") == "ending" &&
           line.value("why", "").find("PipeWire daemon went away") != std::string::npos;
  })) << Json(lines).dump();
  EXPECT_TRUE(has(serverPid(), event("engine_chosen")));
  struct stat info {};
  ASSERT_EQ(::stat(logPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

// With the server's socket named, nobody restarts it: while PipeWire is away
// the calls fail with 'stop' (or the server answers), and never hang.
TEST_F(PipeWireEngineTest, PipeWireGoneUnderTheServerCommandsEndInTime) {
  ok({"list-devices"});
  pw->stop();
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"list-devices"},
                                             {"get-mute", "--uid", "speakers"},
                                             {"set-mute", "--uid", "speakers", "--on", "1"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto start = std::chrono::steady_clock::now();
    testsupport::RunOptions opts;
    opts.timeoutSeconds = 20;
    const auto run = server->helper(args, opts);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "does not hang";
    EXPECT_EQ(run.termSignal, 0);
    if (run.exitCode != 0) {
      const Json error = testsupport::expectError(run, 4);
      EXPECT_NE(error.value("message", "").find("'stop'"), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace pwtest
