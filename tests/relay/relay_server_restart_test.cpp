// The relay's lines about its aggregate when the server under it is killed
// and the relay starts the next one itself, at the per-user default
// location. The remade aggregate has an ID of the new server's; the relay
// once went on listening to the old ID only and called the live microphone
// dead, twice, and never alive again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/background_process.h"
#include "support/helper_runs.h"
#include "support/on_demand_location.h"
#include "support/relay_comeback.h"
#include "support/scratch_dir.h"
#include "support/server_fixture.h"

namespace {

using testsupport::BackgroundProcess;

using RelayOnDemandServer = testsupport::OnDemandLocation;

TEST_F(RelayOnDemandServer, AfterItsServerIsKilledTheRemadeAggregateIsToldAlive) {
  BackgroundProcess relay(TAVRIN_HELPER_BIN, {"relay", "--mic", "--pre-silence-ms", "50"}, env());
  ASSERT_EQ(testsupport::nextLine(relay, 20).value("event", ""), "ready");
  const pid_t first = lockHolder();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);

  // Late notifications of the old aggregate's ID come within a few checks.
  const auto comeback = testsupport::followComeback(relay, 30, 2);
  ASSERT_FALSE(comeback.restored.is_null()) << "the microphone never came back";
  EXPECT_EQ(comeback.restored.value("remade", false), true);
  EXPECT_NE(lockHolder(), first) << "a new server serves";
  testsupport::expectToldDeadAtMostOnceThenAlive(comeback);

  relay.signal(SIGTERM);
  const auto stopped = testsupport::nextEvent(relay, "stopped", 20);
  EXPECT_FALSE(stopped.contains("cleanup_error")) << stopped;
}

// A server named by the host, gone long enough that the relay's engine
// fails to start again, then back at the same socket with the same devices
// (their IDs as before): the relay's engine plays again on it.
TEST(RelayNamedServer, AnEngineThatFailedToRestartWhileTheServerWasAwayPlaysOnceItIsBack) {
  testsupport::ScratchDir dir;
  const std::string socket = dir.path() + "/sock";
  auto server = testsupport::TestServer::at(socket);
  BackgroundProcess relay(TAVRIN_HELPER_BIN, {"relay", "--mic", "--pre-silence-ms", "50"}, server->env());
  ASSERT_EQ(testsupport::nextLine(relay, 20).value("event", ""), "ready");
  ::kill(server->pid(), SIGKILL);
  server.reset();

  // The engine's stream ended with the server, and nothing answered its restart.
  const auto failed = testsupport::nextEvent(relay, "engine_restarted", 20);
  ASSERT_EQ(failed.value("ok", true), false) << failed;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server = testsupport::TestServer::at(socket);

  const auto restarted = testsupport::nextEvent(relay, "engine_restarted", 20);
  EXPECT_EQ(restarted.value("ok", false), true) << restarted;
  const auto restored = testsupport::nextEvent(relay, "microphone_restored", 20);
  EXPECT_EQ(restored.value("remade", false), true) << restored;
  relay.signal(SIGTERM);
  EXPECT_FALSE(testsupport::nextEvent(relay, "stopped", 20).contains("cleanup_error"));
}

}  // namespace
