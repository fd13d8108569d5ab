// relay's set-up meeting a failing audio system, as a host meets it: the exit
// status, the one error line, and an audio system left as it was before the
// run (or, when the clean-up itself was made to fail, exactly what it could
// not remove).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_process_fixture.h"

namespace relaytest {
namespace {

using Faults = std::vector<std::vector<std::string>>;

// What a run may leave changed without leaving anything behind: the losses a
// device counted while the run played (a loaded machine makes some).
Json withoutLosses(Json state) {
  for (auto& device : state["devices"]) device.erase("losses");
  return state;
}

// The machine once the processes a run made have gone (the server sees a
// process end through its handle; give it a few seconds), losses left out.
Json settledState(const TestServer& sim, const Json& before) {
  const Json expected = withoutLosses(before);
  Json state = withoutLosses(sim.state());
  for (int i = 0; i < 100 && state != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = withoutLosses(sim.state());
  }
  return state;
}

struct SetupFailure {
  std::string name;
  Faults faults;  // each the flags of one `ctl fail`
  std::vector<std::string> extra;
  int exitCode;
  std::string errorLine;
  // What a failing clean-up could not remove.
  std::size_t leftTaps = 0;
  std::size_t leftAggregates = 0;
};

class RelaySetupFails : public RelayProcess, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(RelaySetupFails, WithItsOwnErrorAndLeavesTheSystemAsItWas) {
  const SetupFailure& c = GetParam();
  const Json before = sim.state();
  for (const auto& flags : c.faults) testsupport::fault(sim, flags);

  testsupport::RunOptions options;
  options.timeoutSeconds = 20;
  std::vector<std::string> args{"relay", "--mic", "--pre-silence-ms", "50"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const auto result = sim.helper(args, options);

  EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, c.errorLine + "\n");

  testsupport::clearFaults(sim);
  EXPECT_EQ(taps(kMicTap).size(), c.leftTaps) << sim.state().dump();
  EXPECT_EQ(devices(kMicUID).size(), c.leftAggregates) << sim.state().dump();
  if (c.leftTaps + c.leftAggregates > 0) {
    // What is left carries the identities, so the next removal finds it.
    EXPECT_EQ(sim.helper({"stop", "--mic"}).exitCode, 0);
  }
  EXPECT_EQ(settledState(sim, before), withoutLosses(before));
}

const std::string kWho = "'who?' (2003332927)";

INSTANTIATE_TEST_SUITE_P(
    Cases, RelaySetupFails,
    ::testing::Values(
        SetupFailure{"ProcessLookup",
                     {{"--call", "translate_pid", "--status", "who?"}},
                     {},
                     4,
                     R"j({"error":{"code":"osstatus","message":"translate_pid failed: )j" + kWho +
                         R"j(","op":"translate_pid","osstatus":2003332927}})j"},
        // The clean-up's own lookup fails too; reported is what led there.
        SetupFailure{"ProcessLookupWithFailingCleanup",
                     {{"--call", "translate_pid", "--status", "who?"},
                      {"--call", "get_size", "--selector", "dev#", "--status", "who?"}},
                     {},
                     4,
                     R"j({"error":{"code":"osstatus","message":"translate_pid failed: )j" + kWho +
                         R"j(","op":"translate_pid","osstatus":2003332927}})j"},
        SetupFailure{"TapRefused",
                     {{"--call", "create_tap", "--status", "nope"}},
                     {},
                     6,
                     R"j({"error":{"code":"permission","message":"create_tap refused: 'nope' (1852797029)","op":"create_tap","osstatus":1852797029}})j"},
        SetupFailure{"TapUID",
                     {{"--call", "get_string", "--selector", "tuid", "--status", "who?", "--times", "1"}},
                     {},
                     4,
                     R"j({"error":{"code":"osstatus","message":"get_tap_uid failed: )j" + kWho +
                         R"j(","op":"get_tap_uid","osstatus":2003332927}})j"},
        SetupFailure{"Aggregate",
                     {{"--call", "create_aggregate", "--status", "who?"}},
                     {},
                     4,
                     R"j({"error":{"code":"osstatus","message":"create_aggregate failed: )j" + kWho +
                         R"j(","op":"create_aggregate","osstatus":2003332927}})j"},
        SetupFailure{"AggregateWithFailingCleanup",
                     {{"--call", "create_aggregate", "--status", "who?"},
                      {"--call", "destroy_tap", "--status", "who?"}},
                     {},
                     4,
                     R"j({"error":{"code":"osstatus","message":"create_aggregate failed: )j" + kWho +
                         R"j(","op":"create_aggregate","osstatus":2003332927}})j",
                     1,
                     0},
        SetupFailure{"NominalRate",
                     {{"--call", "set", "--selector", "nsrt", "--status", "who?"}},
                     {"--nominal-rate", "44100"},
                     4,
                     R"j({"error":{"code":"osstatus","message":"set_nominal_rate failed: )j" + kWho +
                         R"j(","op":"set_nominal_rate","osstatus":2003332927}})j"},
        SetupFailure{"NominalRateWithFailingCleanup",
                     {{"--call", "set", "--selector", "nsrt", "--status", "who?"},
                      {"--call", "destroy_aggregate", "--status", "who?"}},
                     {"--nominal-rate", "44100"},
                     4,
                     R"j({"error":{"code":"osstatus","message":"set_nominal_rate failed: )j" + kWho +
                         R"j(","op":"set_nominal_rate","osstatus":2003332927}})j",
                     0,
                     1},
        // Refused by the audio system it is still no permission error.
        SetupFailure{"NominalRateRefused",
                     {{"--call", "set", "--selector", "nsrt", "--status", "nope"}},
                     {"--nominal-rate", "44100"},
                     4,
                     R"j({"error":{"code":"osstatus","message":"set_nominal_rate failed: 'nope' (1852797029)","op":"set_nominal_rate","osstatus":1852797029}})j"},
        // Adoption asked for: a failing lookup removes the leftovers it found too.
        SetupFailure{"AdoptionLookup",
                     {{"--call", "get_size", "--selector", "tps#", "--status", "who?", "--times", "1"}},
                     {"--adopt", "1"},
                     4,
                     R"j({"error":{"code":"osstatus","message":"get_property failed: )j" + kWho +
                         R"j(","op":"get_property","osstatus":2003332927}})j"}),
    [](const auto& param) { return param.param.name; });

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
