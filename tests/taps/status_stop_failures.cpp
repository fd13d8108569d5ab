/*
 * Runs status and stop through a table of bad arguments and injected audio-system errors, checking
 * the exit code, the error payload and what is left. For each row the engine supplies a server,
 * start-system builds a pair, the faults are planted and the command runs. The faults are then
 * cleared and the remaining taps and aggregates counted. The engine's own mark and
 * expectShowsState calls bracket the row.
 */
#include "taps/status_stop_failures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/audio_state.h"
#include "support/error_payloads.h"
#include "support/helper_runs.h"
#include "support/identities.h"

namespace tapstest {

namespace {

using namespace testsupport;  // NOLINT(google-build-using-namespace)

// Each inner list in faults holds the arguments of one fault, so a row can plant several or none.
// In these rows exitCode is 5 for a malformed UUID and 4 for an audio-system error.
struct FailureCase {
  const char* name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::vector<std::string>> faults;
  int exitCode;
  Json payload;
  std::size_t tapsLeft;
  std::size_t aggregatesLeft;
};

}  // namespace

// Each row starts from a default pair; the counts are what remains afterwards.
void expectStatusStopFailures(EngineUnderTest& engine) {
  // The length and dashes are right, but the final Z is not a hexadecimal digit, so parsing has to
  // reject it.
  const std::string badText = "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E91Z";
  // For stop, the counts show that a failure on one side does not hold back the other: with dev#
  // unreadable the tap goes and the aggregate stays, and with tps# unreadable it is the reverse.
  // In the last row both removals fail, and the aggregate's error is the one reported.
  const std::vector<FailureCase> cases{
      {"status: bad uuid", "status", {"--tap-uuid", badText}, {}, 5, badUUIDPayload(badText), 1, 1},
      {"stop: bad uuid removes nothing",
       "stop",
       {"--tap-uuid", badText},
       {},
       5,
       badUUIDPayload(badText),
       1,
       1},
      {"status: device list unreadable",
       "status",
       {},
       {{"--call", "get_size", "--selector", "dev#", "--status", "stop"}},
       4,
       osStatusPayload("get_property", kStop, kStopText),
       1,
       1},
      {"status: tap list unreadable",
       "status",
       {},
       {{"--call", "get", "--selector", "tps#", "--status", "who?"}},
       4,
       osStatusPayload("get_property", kWho, kWhoText),
       1,
       1},
      {"stop: device list unreadable, taps still removed",
       "stop",
       {},
       {{"--call", "get_size", "--selector", "dev#", "--status", "stop"}},
       4,
       osStatusPayload("get_property", kStop, kStopText),
       0,
       1},
      {"stop: tap list unreadable, aggregate still removed",
       "stop",
       {},
       {{"--call", "get_size", "--selector", "tps#", "--status", "who?"}},
       4,
       osStatusPayload("get_property", kWho, kWhoText),
       1,
       0},
      {"stop: aggregate removal fails, never as permission",
       "stop",
       {},
       {{"--call", "destroy_aggregate", "--status", "nope"}},
       4,
       osStatusPayload("destroy_aggregate", kNope, kNopeText),
       0,
       1},
      {"stop: the first error wins",
       "stop",
       {},
       {{"--call", "destroy_aggregate", "--status", "who?"}, {"--call", "destroy_tap", "--status", "nope"}},
       4,
       osStatusPayload("destroy_aggregate", kWho, kWhoText),
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = engine.server();
    engine.mark(*server);
    // The pair has to exist before the faults are planted, as they could otherwise hit
    // start-system's own calls.
    runOk(*server, {"start-system"});
    for (const auto& f : c.faults) fault(*server, f);

    expectFailure(server->helper(concat({c.command}, c.args)), c.exitCode, c.payload);

    // No row limits its faults with --times, so they are cleared before the checks below use the
    // server.
    server->ctl({"clear-faults"});
    const Json after = server->state();
    EXPECT_EQ(tapsIn(after, kSystemTap).size(), c.tapsLeft);
    EXPECT_EQ(devicesIn(after, kSystemUID).size(), c.aggregatesLeft);
    engine.expectShowsState(*server);
  }
}

}  // namespace tapstest
