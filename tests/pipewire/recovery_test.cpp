// Autostart picks the engine by whether PipeWire answers; a server killed or
// a PipeWire restarted never leaves the helper hanging, and the next command
// works again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipewire/autostart_fixture.h"
#include "pipewire/pipewire_environment.h"
#include "support/background_process.h"
#include "support/pipewire_tools.h"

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
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list-devices"}, {"get-mute", "--uid", "speakers"}, {"set-mute", "--uid", "speakers", "--on", "1"}}) {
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
