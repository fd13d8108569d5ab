// The tables of failure cases of the tap commands and of the relay's set-up
// on PipeWire: the very rows the simulated machine runs, judged also by what
// pw-dump shows after each.

#include <gtest/gtest.h>

#include "pipewire/pipewire_engine_under_test.h"
#include "pipewire/pipewire_environment.h"
#include "relay/relay_setup_failures.h"
#include "taps/start_system_failures.h"
#include "taps/status_stop_failures.h"
#include "taps/tap_retarget_failures.h"

namespace pwtest {
namespace {

TEST(StartSystemFailures, ReportTheStepAndLeaveOnlyWhatTheyMust) {
  PipeWireEngineUnderTest pipewire(freshDaemon());
  tapstest::expectStartSystemFailures(pipewire);
}

TEST(StatusStopFailures, ReportTheErrorPrintNoStatusAndStillAttemptEveryRemoval) {
  PipeWireEngineUnderTest pipewire(freshDaemon());
  tapstest::expectStatusStopFailures(pipewire);
}

TEST(TapRetargetFailures, ReportTheStepAndLeaveTheTapAsItWas) {
  PipeWireEngineUnderTest pipewire(freshDaemon());
  tapstest::expectTapRetargetFailures(pipewire);
}

class RelaySetupFails : public ::testing::TestWithParam<relaytest::SetupFailure> {};

TEST_P(RelaySetupFails, WithItsOwnErrorAndLeavesTheSystemAsItWas) {
  PipeWireEngineUnderTest pipewire(freshDaemon());
  relaytest::expectRelaySetupFailure(pipewire, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, RelaySetupFails, ::testing::ValuesIn(relaytest::relaySetupFailures()),
                         relaytest::relaySetupFailureName);

}  // namespace
}  // namespace pwtest
