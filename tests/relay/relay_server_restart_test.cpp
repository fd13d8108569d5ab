// The relay's lines about its aggregate when the server under it is killed
// and the relay starts the next one itself, at the per-user default
// location. The remade aggregate has an ID of the new server's; the relay
// once went on listening to the old ID only and called the live microphone
// dead, twice, and never alive again.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/background_process.h"
#include "support/helper_runs.h"
#include "support/on_demand_location.h"
#include "support/relay_comeback.h"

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

}  // namespace
