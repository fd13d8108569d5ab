// Taps and aggregates on the PipeWire engine, judged with PipeWire's own
// tools: what pw-record hears from the aggregate and from the sinks' monitors,
// and what pw-dump shows before and after.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "pipewire/pipewire_environment.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using testsupport::kSystemUID;
using testsupport::Recording;
using testsupport::silent;

// Neither is the test microphone's 440 Hz, which pw-record falls back to when its target is missing.
constexpr double kFirst = 660;
constexpr double kSecond = 1000;
constexpr double kSeconds = 1;

std::string pidText(pid_t pid) { return std::to_string(pid); }

class Taps : public PipeWireEngineTest {
 protected:
  std::unique_ptr<testsupport::BackgroundProcess> play(double hz, const std::string& target = "") {
    return testsupport::startPwPlay(*pw, testsupport::writeToneWav(*pw, hz, 60), target);
  }
  Recording aggregate() { return testsupport::recordSource(*pw, kSystemUID, kSeconds); }
  Recording sink(const std::string& name) { return testsupport::recordSink(*pw, name, kSeconds); }
  testsupport::GraphSets graph() { return testsupport::graphSets(testsupport::dumpGraph(*pw)); }
  // wpctl set-default, and a wait until the session manager has followed it.
  void setDefaultSink(const std::string& name) {
    const testsupport::Json node = testsupport::dumpGraph(*pw).node(name);
    pw->tool("wpctl", {"set-default", std::to_string(node.value("id", 0))});
    ASSERT_TRUE(eventually([&] {
      return testsupport::nameInValue(testsupport::readMetadata(*pw, "default")["default.audio.sink"]) ==
             name;
    }));
  }
};

// 'running' of the aggregate in the server's model (what 'gone' reads).
bool aggregateRunning(const testsupport::TestServer& server) {
  const testsupport::Json state = server.state();
  for (const auto& device : state["devices"]) {
    if (device.value("uid", "") == kSystemUID) return device.value("running", false);
  }
  return false;
}

TEST_F(Taps, TheAggregateCarriesTheCoveredPlayersAndFollowsTheTapsDescription) {
  const auto devicesBefore = ok({"list-devices"}).size();
  ok({"start-system"});
  // The aggregate is the one device the helper made; the tap's node is no device at all.
  std::vector<std::string> listed;
  for (const auto& device : ok({"list-devices"})) listed.push_back(device.value("uid", ""));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), kSystemUID), 1);
  EXPECT_EQ(listed.size(), devicesBefore + 1) << testing::PrintToString(listed);

  // A player that starts after the tap is covered.
  const auto first = play(kFirst);
  EXPECT_TRUE(testsupport::hearsOnly(aggregate(), kFirst));

  const auto second = play(kSecond);
  struct Case {
    std::vector<std::string> args;
    double heard;
  };
  const std::vector<Case> cases{
      {{"start-system", "--exclusive", "true", "--pid", pidText(second->pid())}, kFirst},
      {{"start-system", "--exclusive", "false", "--pid", pidText(second->pid())}, kSecond},
      {{"tap-processes", "--pid", pidText(first->pid())}, kFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ok(c.args);
    EXPECT_TRUE(testsupport::hearsOnly(aggregate(), c.heard));
  }
}

TEST_F(Taps, MuteBehavioursDecideWhetherTheSinkStillPlaysTheTappedPlayer) {
  const auto player = play(kFirst);
  ok({"start-system", "--mute", "muted"});
  EXPECT_TRUE(silent(sink("speakers")));
  EXPECT_TRUE(testsupport::hearsOnly(aggregate(), kFirst));

  // The session manager moves the player to the new default; the mute follows it there.
  setDefaultSink("headphones");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(silent(sink("headphones")));

  ok({"tap-mute", "--mute", "unmuted"});
  EXPECT_TRUE(testsupport::hearsOnly(sink("headphones"), kFirst));

  ok({"tap-mute", "--mute", "muted-when-tapped"});
  EXPECT_TRUE(testsupport::hearsOnly(sink("headphones"), kFirst));
  {
    testsupport::BackgroundProcess recorder(testsupport::programOnPath("pw-record"),
                                            {"--target", kSystemUID, pw->scratchDir() + "/held.wav"},
                                            pw->env());
    ASSERT_TRUE(testsupport::awaitStreamRunning(*pw, recorder.pid()));
    EXPECT_TRUE(eventually([&] { return aggregateRunning(*server); }));
    EXPECT_TRUE(silent(sink("headphones")));
    recorder.signal(SIGINT);
    recorder.wait(5);
  }
  EXPECT_TRUE(testsupport::hearsOnly(sink("headphones"), kFirst));
  EXPECT_FALSE(aggregateRunning(*server));

  // Once the muting tap is gone the player stays on its sink, also after the server has ended.
  ok({"start-system", "--mute", "muted"});
  EXPECT_TRUE(silent(sink("headphones")));
  ok({"stop"});
  EXPECT_TRUE(testsupport::hearsOnly(sink("headphones"), kFirst));
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  ASSERT_TRUE(testsupport::waitForExit(server->pid(), 5));
  EXPECT_TRUE(testsupport::hearsOnly(sink("headphones"), kFirst));
}

TEST_F(Taps, StopGuardAndADeadServerLeaveTheGraphAsItWas) {
  const auto player = play(kFirst);
  const auto before = graph();

  ok({"start-system"});
  EXPECT_NE(graph(), before);
  ok({"stop"});
  EXPECT_EQ(graph(), before);

  ok({"start-system"});
  testsupport::BackgroundProcess parent("/bin/sleep", {"60"});
  testsupport::BackgroundProcess guard(TAVRIN_HELPER_BIN, {"guard", "--parent-pid", pidText(parent.pid())},
                                       server->env());
  ASSERT_TRUE(guard.readLine().has_value()) << "the guard never started";
  parent.signal(SIGKILL);
  EXPECT_TRUE(guard.wait(10).has_value());
  EXPECT_EQ(graph(), before);

  ok({"start-system"});
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  // PipeWire removes what the server's connection made once the connection ends.
  EXPECT_TRUE(eventually([&] { return graph() == before; }, 1));
  EXPECT_EQ(graph(), before);
}

TEST(TapsIdle, AServerHoldingATapOrAnAggregateDoesNotEndFromIdleness) {
  auto& pw = freshDaemon();
  const auto server =
      testsupport::TestServer::launched({{"--engine", "pipewire", "--idle-exit", "0.3"}, pw.env()});
  const auto idleFor = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  testsupport::runOk(*server, {"start-system"});
  idleFor(1);
  EXPECT_EQ(::kill(server->pid(), 0), 0) << "ended while holding a tap and an aggregate";

  // The aggregate stays behind alone. (ctl as a process of its own: the fixture's ctl connection would hold
  // the server.)
  EXPECT_EQ(server->ctlRaw({"fail", "--call", "destroy_aggregate", "--status", "nope"}).exitCode, 0);
  EXPECT_NE(server->helper({"stop"}).exitCode, 0);
  EXPECT_EQ(server->ctlRaw({"clear-faults"}).exitCode, 0);
  EXPECT_EQ(server->helper({"status"}).out.find("\"aggregateExists\":true") != std::string::npos, true);
  idleFor(1);
  EXPECT_EQ(::kill(server->pid(), 0), 0) << "ended while holding an aggregate";

  testsupport::runOk(*server, {"stop"});
  EXPECT_TRUE(testsupport::waitForExit(server->pid(), 5));
}

}  // namespace
}  // namespace pwtest
