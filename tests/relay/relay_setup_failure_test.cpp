// relay's set-up meeting a failing audio system (the rows are in
// relay_setup_failures.cpp), and a failure that is none.

#include <gtest/gtest.h>

#include <string>

#include "relay/relay_process_fixture.h"
#include "relay/relay_setup_failures.h"

namespace relaytest {
namespace {

class RelaySetupFails : public ::testing::TestWithParam<SetupFailure> {};

// The rows run here on the simulated machine; the PipeWire tests run the same rows there.
TEST_P(RelaySetupFails, WithItsOwnErrorAndLeavesTheSystemAsItWas) {
  testsupport::SimEngineUnderTest sim;
  expectRelaySetupFailure(sim, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, RelaySetupFails, ::testing::ValuesIn(relaySetupFailures()),
                         relaySetupFailureName);

// An unreadable tap format is no failure: "ready" says 0 and 0, the run goes
// on and ends as any other, and nothing is left behind.
TEST_F(RelayProcess, UnreadableTapFormatReadsAsZeroAndTheRunGoesOn) {
  const Json before = sim.state();
  testsupport::fault(sim, {"--call", "get", "--selector", "tfmt", "--status", "who?"});
  Json ready;
  auto relay = startRelay({}, &ready);
  EXPECT_EQ(ready.at("tap_sample_rate"), 0) << ready.dump();
  EXPECT_EQ(ready.at("tap_channels"), 0);
  EXPECT_EQ(taps(kMicTap).size(), 1u);
  relay->writeInput(pcm16(tone(1000, 0.2)));
  relay->closeInput();
  const Json end = stopped(*relay);
  EXPECT_EQ(end.at("reason"), "eof");
  EXPECT_EQ(end.at("frames_in"), 4800);
  EXPECT_FALSE(end.contains("cleanup_error"));
  testsupport::clearFaults(sim);
  EXPECT_EQ(settledState(sim, before), withoutLosses(before));
}

}  // namespace
}  // namespace relaytest
