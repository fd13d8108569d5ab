// Autostart picks the engine by whether PipeWire answers; a server killed or
// a PipeWire restarted never leaves the helper hanging, and the next command
// works again.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>

#include "pipewire/pipewire_environment.h"
#include "support/pipewire_tools.h"
#include "support/processes_mentioning.h"
#include "support/relay_comeback.h"

namespace pwtest {
namespace {

using testsupport::Json;

std::set<std::string> uidsOf(const Json& listed) {
  std::set<std::string> uids;
  if (!listed.is_array()) return uids;
  for (const Json& d : listed) uids.insert(d.value("uid", ""));
  return uids;
}

const std::set<std::string> kPipeWireDevices{"speakers", "headphones", "microphone"};

// The helper as a host runs it on a desktop: no socket named, so it uses (and
// starts) the server at the default location in the private runtime directory.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    pw = &freshDaemon();
    socket = pw->runtimeDir() + "/tavrin-audio-server/socket";
  }
  void TearDown() override { testsupport::stopProcessesMentioning(socket); }

  testsupport::ProcessResult helper(const std::vector<std::string>& args) const {
    testsupport::RunOptions opts;
    opts.env = pw->env();
    opts.timeoutSeconds = 20;
    return testsupport::runProcess(TAVRIN_HELPER_BIN, args, opts);
  }
  Json ok(const std::vector<std::string>& args) const { return testsupport::expectOk(helper(args)); }

  // What the serving server says of itself.
  Json serverState() const {
    const auto state = testsupport::runProcess(TAVRIN_SERVER_BIN, {"ctl", "state", "--socket", socket});
    EXPECT_EQ(state.exitCode, 0) << state.err;
    return Json::parse(state.out, nullptr, false);
  }
  pid_t serverPid() const {
    std::ifstream lock(socket + ".lock");
    pid_t pid = 0;
    lock >> pid;
    return pid;
  }

  testsupport::PrivatePipeWire* pw = nullptr;
  std::string socket;
};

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
