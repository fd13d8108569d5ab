/*
 * Drives one relay run per row against a server told to fail chosen calls, and checks what the run
 * printed, how it exited and what it left on the server. The table supplies the faults, extra
 * arguments and expected results, and the checking function takes one row and an engine, so the
 * same rows can serve more than one engine. The server's state is captured before the faults are
 * set and is the baseline for the final comparison. That comparison polls, because traces of the
 * run's processes may outlast the run, and it leaves out loss counts.
 */
#include "relay/relay_setup_failures.h"

#include <chrono>
#include <thread>

#include "support/audio_state.h"
#include "support/identities.h"
#include "support/run_process.h"

namespace relaytest {

using Json = nlohmann::json;

namespace {

// The number is the four characters read as a big-endian 32-bit integer: 'w' 'h' 'o' '?' is
// 0x77686f3f, or 2003332927. The rows copy this string on the first call of relaySetupFailures(),
// so that call must not come from another file's static initializer, which could run before this
// one.
const std::string kWho = "'who?' (2003332927)";

}  // namespace

const std::vector<SetupFailure>& relaySetupFailures() {
  // Built once, so the returned reference stays valid for the whole run. A row's two trailing
  // numbers are the taps and then the aggregates left behind, both 0 when omitted: with
  // destroy_tap failing it is 1 and 0, with destroy_aggregate failing 0 and 1. Status 'nope' gives
  // exit code 6 only for create_tap; the same status from setting the nominal rate gives 4.
  static const std::vector<SetupFailure> rows{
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
      SetupFailure{
          "TapRefused",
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
      SetupFailure{
          "AggregateWithFailingCleanup",
          {{"--call", "create_aggregate", "--status", "who?"}, {"--call", "destroy_tap", "--status", "who?"}},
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
      SetupFailure{
          "NominalRateRefused",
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
                       R"j(","op":"get_property","osstatus":2003332927}})j"}};
  return rows;
}

std::string relaySetupFailureName(const ::testing::TestParamInfo<SetupFailure>& row) {
  // GoogleTest makes this part of the test's name, so each row needs a unique one of letters and
  // digits.
  return row.param.name;
}

// Works on its own copy, so the caller's snapshot keeps its losses. A device without the key is
// left as it is.
Json withoutLosses(Json state) {
  for (auto& device : state["devices"]) device.erase("losses");
  return state;
}

Json settledState(const testsupport::ServerControl& server, const Json& before) {
  const Json expected = withoutLosses(before);
  Json state = withoutLosses(server.state());
  // At most 100 waits of 50 ms, about 5 seconds plus the queries; a state that already matches
  // returns without waiting. On running out, the last state is returned rather than an error, so
  // the caller's comparison fails and shows the difference.
  for (int i = 0; i < 100 && state != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = withoutLosses(server.state());
  }
  return state;
}

void expectRelaySetupFailure(testsupport::EngineUnderTest& engine, const SetupFailure& c) {
  const auto server = engine.server();
  engine.mark(*server);
  const Json before = server->state();
  for (const auto& flags : c.faults) testsupport::fault(*server, flags);

  testsupport::RunOptions options;
  options.timeoutSeconds = 20;
  std::vector<std::string> args{"relay", "--mic", "--pre-silence-ms", "50"};
  // The row's arguments follow the common ones, as in `relay --mic --pre-silence-ms 50
  // --nominal-rate 44100`.
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const auto result = server->helper(args, options);

  EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
  // Empty output also means that no "ready" line came before the failure.
  EXPECT_EQ(result.out, "");
  // Compared whole, so a second line about a failing clean-up would fail the row too.
  EXPECT_EQ(result.err, c.errorLine + "\n");

  // Must come before the `stop` below: a destroy_tap or destroy_aggregate fault still in force
  // could defeat that removal as it did the relay's own.
  testsupport::clearFaults(*server);
  const Json after = server->state();
  EXPECT_EQ(testsupport::tapsIn(after, testsupport::kMicTap).size(), c.leftTaps) << after.dump();
  EXPECT_EQ(testsupport::devicesIn(after, testsupport::kMicUID).size(), c.leftAggregates) << after.dump();
  engine.expectShowsState(*server);
  if (c.leftTaps + c.leftAggregates > 0) {
    // What is left carries the identities, so the next removal finds it.
    EXPECT_EQ(server->helper({"stop", "--mic"}).exitCode, 0);
  }
  // Holds for every row, since leftovers have been removed by now.
  EXPECT_EQ(settledState(*server, before), withoutLosses(before));
  engine.expectShowsState(*server);
}

}  // namespace relaytest
