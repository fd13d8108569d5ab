/*
 * Runs a table of failing tap-mute and tap-processes commands against whichever engine the caller
 * passes in. Each row gets its own server and process, starts a tap if the row asks for one, and
 * takes a snapshot before its faults are staged. The command must then fail with the row's exit
 * code and payload. Once the faults are cleared, the taps must equal the snapshot.
 */
#include "taps/tap_retarget_failures.h"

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
  std::vector<std::string> start;  // start-system options; empty: no tap at all
  // Each inner list is one fault, staged in order after the tap has started.
  std::vector<std::vector<std::string>> faults;
  // Passes through withPids with the row's pids before it runs, as the start options do.
  std::vector<std::string> command;
  int exitCode;
  Json payload;
};

}  // namespace

// After each failure the tap, if any, is exactly as it was.
void expectTapRetargetFailures(EngineUnderTest& engine) {
  const std::string badText = "not-a-uuid";
  // Expected when no tap matches, whether none was started or the uuid names a different one.
  const Json findTap = osStatusPayload("find_tap", kBadObject, kBadObjectText);
  // The exit code goes with the kind of payload: 5 for a bad uuid, 3 when no process resolves, 6
  // for a refused write and 4 for the other audio system failures. The same write therefore gives
  // 6 with nope but 4 with who? or -50. Where the faulted call reports success but has no effect,
  // the expected status is 0: an empty description, or a write that the readback shows was not
  // kept.
  const std::vector<FailureCase> cases{
      {"tap-mute: bad uuid",
       {"start-system"},
       {},
       {"tap-mute", "--mute", "unmuted", "--tap-uuid", badText},
       5,
       badUUIDPayload(badText)},
      {"tap-processes: bad uuid",
       {"start-system"},
       {},
       {"tap-processes", "--tap-uuid", badText},
       5,
       badUUIDPayload(badText)},
      {"tap-mute: no tap", {}, {}, {"tap-mute", "--mute", "unmuted"}, 4, findTap},
      {"tap-processes: no tap", {}, {}, {"tap-processes", "--pid", "5301"}, 4, findTap},
      {"tap-processes: the tap is looked up before any pid",
       {},
       {{"--call", "translate_pid", "--status", "stop"}},
       {"tap-processes", "--pid", "5301"},
       4,
       findTap},
      {"tap-mute: other uuid has no tap",
       {"start-system"},
       {},
       {"tap-mute", "--mute", "unmuted", "--tap-uuid", kOtherTap},
       4,
       findTap},
      {"tap-mute: tap list unreadable",
       {"start-system"},
       {{"--call", "get", "--selector", "tps#", "--status", "stop"}},
       {"tap-mute", "--mute", "unmuted"},
       4,
       osStatusPayload("get_property", kStop, kStopText)},
      {"tap-processes: pid translation fails",
       {"start-system"},
       {{"--call", "translate_pid", "--status", "stop"}},
       {"tap-processes", "--pid", "5301"},
       4,
       osStatusPayload("translate_pid", kStop, kStopText)},
      {"tap-mute: description unreadable",
       {"start-system"},
       {{"--call", "get", "--selector", "tdsc", "--status", "who?"}},
       {"tap-mute", "--mute", "muted-when-tapped"},
       4,
       osStatusPayload("get_tap_description", kWho, kWhoText)},
      {"tap-processes: description unreadable",
       {"start-system"},
       {{"--call", "get", "--selector", "tdsc", "--status", "!obj"}},
       {"tap-processes"},
       4,
       osStatusPayload("get_tap_description", kBadObject, kBadObjectText)},
      {"tap-mute: description comes back empty",
       {"start-system"},
       {{"--call", "get", "--selector", "tdsc", "--no-string"}},
       {"tap-mute", "--mute", "unmuted"},
       4,
       osStatusPayload("get_tap_description", 0, "0")},
      {"tap-processes: not exclusive and nothing resolved",
       {"start-system", "--exclusive", "false", "--pid", "5301"},
       {},
       {"tap-processes", "--pid", "999999", "--pid", "0"},
       3,
       noProcessPayload({}, "[]")},
      {"tap-mute: write refused",
       {"start-system"},
       {{"--call", "set", "--selector", "tdsc", "--status", "nope"}},
       {"tap-mute", "--mute", "muted-when-tapped"},
       6,
       permissionPayload("set_tap_description", kNope, kNopeText)},
      {"tap-mute: write fails",
       {"start-system"},
       {{"--call", "set", "--selector", "tdsc", "--status", "who?"}},
       {"tap-mute", "--mute", "muted-when-tapped"},
       4,
       osStatusPayload("set_tap_description", kWho, kWhoText)},
      {"tap-processes: write refused",
       {"start-system"},
       {{"--call", "set", "--selector", "tdsc", "--status", "nope"}},
       {"tap-processes", "--pid", "5301"},
       6,
       permissionPayload("set_tap_description", kNope, kNopeText)},
      {"tap-processes: write fails",
       {"start-system"},
       {{"--call", "set", "--selector", "tdsc", "--status", "-50"}},
       {"tap-processes", "--pid", "5301"},
       4,
       osStatusPayload("set_tap_description", -50, "-50")},
      {"tap-mute: the write is accepted but not kept",
       {"start-system"},
       {{"--call", "set", "--selector", "tdsc", "--ignore"}},
       {"tap-mute", "--mute", "muted-when-tapped"},
       4,
       osStatusPayload("tap_mute_readback", 0, "0")},
      {"tap-processes: the write is accepted but not kept",
       {"start-system"},
       {{"--call", "set", "--selector", "tdsc", "--ignore"}},
       {"tap-processes", "--pid", "5301"},
       4,
       osStatusPayload("tap_processes_readback", 0, "0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps the tap and faults of one row from reaching the next.
    const auto server = engine.server();
    // Comes before the start because a start row can name pid 5301 itself.
    const RowPids pids = makeProcesses(engine, *server, {5301});
    // Has to run before the faults are staged, or a failing description or pid call could break
    // the setup instead of the command.
    if (!c.start.empty()) runOk(*server, withPids(c.start, pids));
    // Pairs with expectAsMarked at the end of the row, so nothing that is meant to change engine
    // state belongs between the two.
    engine.mark(*server);
    const Json before = server->state();
    for (const auto& f : c.faults) fault(*server, f);

    expectFailure(server->helper(withPids(c.command, pids)), c.exitCode, c.payload);

    // Lifted first, so that no staged failure is in force while the taps and the engine's mark are
    // checked.
    server->ctl({"clear-faults"});
    // In rows without a tap this also shows that the failed command did not create one.
    EXPECT_EQ(server->state().at("taps"), before.at("taps"));
    engine.expectAsMarked();
  }
}

}  // namespace tapstest
