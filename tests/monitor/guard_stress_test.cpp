// A host that makes the system-audio pair, starts its guard and is then killed
// outright must never leave the pair behind.

#include <gtest/gtest.h>

#include <csignal>

#include "support/audio_state.h"
#include "support/helper_runs.h"
#include "support/identities.h"

namespace monitortest {
namespace {

using namespace testsupport;  // NOLINT(google-build-using-namespace)

// The host: a shell that runs start-system, leaves guard watching itself, then
// becomes a sleeper (same PID) to be killed.
constexpr const char* kHostScript =
    R"("$0" start-system || exit 9; "$0" guard --parent-pid $$ & exec sleep 600)";

TEST(GuardStress, KilledHostsNeverLeaveThePairBehind) {
  TestServer sim;
  constexpr int kRuns = 50;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    BackgroundProcess host("/bin/sh", {"-c", kHostScript, TAVRIN_HELPER_BIN}, sim.env());
    const Json started = nextLine(host);
    ASSERT_TRUE(started.contains("aggregateDeviceID")) << started;
    const Json guarding = nextLine(host);
    ASSERT_EQ(guarding.value("event", ""), "guarding") << guarding;
    ASSERT_EQ(guarding["parent_pid"], host.pid());

    host.signal(SIGKILL);
    EXPECT_EQ(nextLine(host), (Json{{"event", "destroyed"}}));
    // The output ends when the guard has exited.
    const auto end = host.wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->termSignal, SIGKILL);
    EXPECT_EQ(end->out, "");
    EXPECT_TRUE(deviceIDs(sim, kSystemUID).empty());
    EXPECT_TRUE(tapIDs(sim, kSystemTap).empty());
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace monitortest
