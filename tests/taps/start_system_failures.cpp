/*
 * Runs start-system through a table of failures and checks both what it reports and what it leaves
 * behind. For each row it takes a server from the engine, optionally creates an earlier pair,
 * injects the row's faults and runs the helper once. The exit code and payload are compared first;
 * then the faults are cleared and the remaining taps and aggregates are counted. The order
 * matters: the earlier pair has to be made before the faults are in force.
 */
#include "taps/start_system_failures.h"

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

struct FailureCase {
  const char* name;
  bool earlierPair;  // a pair with the default identities exists before the run
  std::vector<int> processes;
  // Each inner list holds the arguments of one fault, so a row can inject several.
  std::vector<std::vector<std::string>> faults;
  std::vector<std::string> args;
  // In the table, 5 is a bad uuid, 3 means no process resolved, 6 is a create call refused with
  // kNope, and 4 covers the other failures. The same kNope on destroy_aggregate gives 4, not 6.
  int exitCode;
  Json payload;
  // Compared both with the taps under the default uuid and with all taps in the system, so a row
  // cannot expect one under another identity.
  std::size_t tapsLeft;
  std::size_t aggregatesLeft;
};

}  // namespace

// Each row runs against a fresh audio system; afterwards nothing may exist but
// what the row names: no half-built pair, no stray tap from a rollback.
void expectStartSystemFailures(EngineUnderTest& engine) {
  // A UUID's text has 36 characters; keeping 35 makes it malformed.
  const std::string shortUUID = kSystemTap.substr(0, 35);
  // The last two numbers show how far a run got. A bad uuid leaves 1 and 1 because the earlier
  // pair is not touched. A refused aggregate removal leaves 0 and 1: the tap is still removed.
  // Creation failures leave 0 and 0, since the earlier pair is already gone and a new tap is
  // rolled back. A failed format read leaves 1 and 1, this time the new pair.
  const std::vector<FailureCase> cases{
      {"bad uuid", true, {}, {}, {"--tap-uuid", shortUUID}, 5, badUUIDPayload(shortUUID), 1, 1},
      {"clean-up: aggregate removal refused",
       true,
       {},
       {{"--call", "destroy_aggregate", "--status", "nope"}},
       {},
       4,
       osStatusPayload("destroy_aggregate", kNope, kNopeText),
       0,
       1},
      {"clean-up: tap removal fails",
       true,
       {},
       {{"--call", "destroy_tap", "--status", "who?"}},
       {},
       4,
       osStatusPayload("destroy_tap", kWho, kWhoText),
       1,
       0},
      {"clean-up: device list unreadable",
       true,
       {},
       {{"--call", "get_size", "--selector", "dev#", "--status", "stop"}},
       {},
       4,
       osStatusPayload("get_property", kStop, kStopText),
       0,
       1},
      {"pid translation fails",
       true,
       {4201},
       {{"--call", "translate_pid", "--status", "stop"}},
       {"--pid", "4201"},
       4,
       osStatusPayload("translate_pid", kStop, kStopText),
       0,
       0},
      {"not exclusive and nothing resolved",
       true,
       {4202},
       {},
       {"--exclusive", "false", "--pid", "0", "--pid", "999999", "--pid", "-7"},
       3,
       noProcessPayload({0, 999999, -7}, "[0, 999999, -7]"),
       0,
       0},
      {"tap creation refused",
       true,
       {},
       {{"--call", "create_tap", "--status", "nope"}},
       {},
       6,
       permissionPayload("create_tap", kNope, kNopeText),
       0,
       0},
      {"tap creation fails",
       true,
       {},
       {{"--call", "create_tap", "--status", "who?"}},
       {},
       4,
       osStatusPayload("create_tap", kWho, kWhoText),
       0,
       0},
      // No earlier pair: the first 'tuid' read is then the new tap's.
      {"tap uid read fails",
       false,
       {},
       {{"--call", "get_string", "--selector", "tuid", "--status", "who?"}},
       {},
       4,
       osStatusPayload("get_tap_uid", kWho, kWhoText),
       0,
       0},
      {"tap uid read gives no string",
       false,
       {},
       {{"--call", "get_string", "--selector", "tuid", "--no-string"}},
       {},
       4,
       osStatusPayload("get_tap_uid", 0, "0"),
       0,
       0},
      {"aggregate creation refused",
       true,
       {},
       {{"--call", "create_aggregate", "--status", "nope"}},
       {},
       6,
       permissionPayload("create_aggregate", kNope, kNopeText),
       0,
       0},
      {"aggregate creation fails",
       true,
       {},
       {{"--call", "create_aggregate", "--status", "-50"}},
       {},
       4,
       osStatusPayload("create_aggregate", -50, "-50"),
       0,
       0},
      {"tap format read fails: the pair stays for the next run",
       true,
       {},
       {{"--call", "get", "--selector", "tfmt", "--status", "who?"}},
       {},
       4,
       osStatusPayload("get_tap_format", kWho, kWhoText),
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per row keeps the faults and leftovers of one row out of the next.
    const auto server = engine.server();
    // Process numbers in the table, such as 4201, pass through makeProcesses() and withPids()
    // before they reach the helper's command line.
    const RowPids pids = makeProcesses(engine, *server, c.processes);
    engine.mark(*server);
    if (c.earlierPair) runOk(*server, {"start-system"});
    // Taken after the earlier pair exists and before the faults, as the reference for the bad uuid
    // row.
    const Json before = server->state();
    for (const auto& f : c.faults) fault(*server, f);

    expectFailure(server->helper(concat({"start-system"}, withPids(c.args, pids))), c.exitCode, c.payload);

    // None of the row's faults is in force while the remains are counted.
    server->ctl({"clear-faults"});
    const Json after = server->state();
    EXPECT_EQ(tapsIn(after, kSystemTap).size(), c.tapsLeft);
    EXPECT_EQ(devicesIn(after, kSystemUID).size(), c.aggregatesLeft);
    // The totals repeat the check without the identity filter, so a stray tap or aggregate under
    // another identity is caught too.
    EXPECT_EQ(after.at("taps").size(), c.tapsLeft);
    EXPECT_EQ(aggregateCount(after), c.aggregatesLeft);
    // Counts of 1 and 1 would also fit a pair that was removed and made again, so this row
    // compares the entire state.
    if (c.exitCode == 5) {
      EXPECT_EQ(after, before) << "a bad uuid touches nothing";
    }
    engine.expectShowsState(*server);
  }
}

}  // namespace tapstest
