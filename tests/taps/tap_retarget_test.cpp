/*
 * Runs tap-mute and tap-processes on a simulated audio system and checks that they alter a live
 * tap in place. A test arranges processes and taps through the fixture, runs the command, and
 * compares its JSON result with the tap found in the system's state. An unchanged object ID is the
 * evidence that the tap was not replaced. The failure rows are shared with other engines and run
 * from the last test.
 */
#include <algorithm>
#include <set>

#include "support/error_payloads.h"
#include "support/identities.h"
#include "support/private_server_test.h"
#include "taps/tap_retarget_failures.h"

namespace tapstest {
namespace {

using namespace testsupport;  // NOLINT(google-build-using-namespace)
using TapsTest = PrivateServerTest;

// Plain muted gets the same message as a missing word: start-system takes it as a mute value, but
// tap-mute does not.
const char* const kNeedsMute = "tap-mute needs --mute unmuted|muted-when-tapped";

class TapMute : public TapsTest {};

TEST_F(TapMute, RefusesAMissingOrPlainMutedWordBeforeTouchingAnything) {
  // The first pass has no tap, so a lookup made too early would show up as a different error. The
  // second has a live tap that must stay as it is.
  for (const bool withTap : {false, true}) {
    if (withTap) startSystem();
    const Json before = sim.state();
    // The last form has a bad uuid as well as a bad word. It still expects the mute message and
    // exit code 2, which fixes the order of the two checks.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"tap-mute"},
                                               {"tap-mute", "--mute", "muted"},
                                               {"tap-mute", "--mute", "muted", "--tap-uuid", "nonsense"}}) {
      // The sizes 1, 3 and 5 tell the three forms apart in a failure message.
      SCOPED_TRACE(args.size());
      expectFailure(sim.helper(args), 2, badArgsPayload(kNeedsMute));
    }
    EXPECT_EQ(sim.state(), before);
  }
}

TEST_F(TapMute, SwitchesTheLiveTapAndReportsBeforeAndAfter) {
  struct Case {
    const char* start;
    const char* word;
    int before;
    int after;
  };
  // The numbers are the values of TapMuteBehavior: 0 unmuted, 1 muted, 2 muted-when-tapped. The
  // third row asks for the behavior already set and still expects a full report.
  const std::vector<Case> cases{
      {"unmuted", "unmuted", 0, 0},
      {"unmuted", "muted-when-tapped", 0, 2},
      {"muted-when-tapped", "muted-when-tapped", 2, 2},
      {"muted", "unmuted", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " -> " + c.word);
    // Each row starts the system again on the same server. The size checks below expect one tap
    // and one device, so repeated starts must not pile up.
    const Json started = startSystem({"--mute", c.start, "--pid", "0"});
    const Json out = ok({"tap-mute", "--mute", c.word});
    EXPECT_EQ(out.at("before"), c.before);
    EXPECT_EQ(out.at("after"), c.after);
    EXPECT_EQ(out.at("mute"), c.word);
    EXPECT_EQ(out.at("tapUUID"), kSystemTap);
    EXPECT_EQ(out.at("settable"), true);
    EXPECT_TRUE(out.at("ms").is_number());
    EXPECT_GE(out.at("ms").get<double>(), 0.0);
    std::set<std::string> keys;
    for (const auto& item : out.items()) keys.insert(item.key());
    // Comparing the whole set makes an extra key fail as well as a missing one.
    EXPECT_EQ(keys, (std::set<std::string>{"settable", "before", "after", "ms", "mute", "tapUUID"}));

    const auto tapList = taps(kSystemTap);
    ASSERT_EQ(tapList.size(), 1U);
    EXPECT_EQ(tapList.front().at("id"), started.at("tapObjectID")) << "changed in place, not re-created";
    EXPECT_EQ(tapList.front().at("description").at("muteBehavior"), c.after);
    EXPECT_EQ(devices(kSystemUID).size(), 1U);
  }
}

TEST_F(TapMute, FindsATapReportingItsUidInLowerCase) {
  // The system reports this tap's UID in lower case and the command asks in lower case too, yet
  // the result must give the upper-case form.
  const std::uint32_t tap = addTap(kOtherTap, {"--uid-text", lower(kOtherTap)});
  const Json out = ok({"tap-mute", "--mute", "muted-when-tapped", "--tap-uuid", lower(kOtherTap)});
  EXPECT_EQ(out.at("tapUUID"), kOtherTap);
  EXPECT_EQ(out.at("after"), 2);
  const auto tapList = taps(kOtherTap);
  ASSERT_EQ(tapList.size(), 1U);
  EXPECT_EQ(tapList.front().at("id"), tap);
  EXPECT_EQ(tapList.front().at("description").at("muteBehavior"), 2);
}

TEST_F(TapMute, SettableIsOnlyReportedAndTheWriteStillHappens) {
  startSystem();
  // The failed query has to appear as settable false in the result, not as an error exit, which
  // ok() would flag.
  fault({"--call", "settable", "--selector", "tdsc", "--status", "who?"});
  const Json out = ok({"tap-mute", "--mute", "muted-when-tapped"});
  EXPECT_EQ(out.at("settable"), false);
  EXPECT_EQ(out.at("after"), 2);
}

class TapProcesses : public TapsTest {};

TEST_F(TapProcesses, ReplacesTheListOfTheLiveTap) {
  const std::uint32_t a = addProcess(5101);
  const std::uint32_t b = addProcess(5102);
  struct Case {
    const char* name;
    std::vector<std::string> start;
    std::vector<std::string> pids;
    // The number of processes listed before the command, not an object ID.
    std::int64_t before;
    Json tapped;
    Json dropped;
  };
  // Results follow the order of the arguments, so pids 5102 and 5101 give {b, a}. Pid 0 is skipped
  // and appears in neither list, while 999999 resolves to nothing and is reported as dropped. An
  // exclusive tap may end up with an empty list, since it then leaves out no process. A braced {b}
  // becomes a JSON array of one element.
  const std::vector<Case> cases{
      {"no pid clears an exclusive tap's list", {"--pid", "5101"}, {}, 1, Json::array(), Json::array()},
      {"exclusive: new list", {}, {"--pid", "5102", "--pid", "5101"}, 0, {b, a}, Json::array()},
      {"skipped and dropped pids",
       {"--exclusive", "false", "--pid", "5101"},
       {"--pid", "0", "--pid", "999999", "--pid", "5102"},
       1,
       {b},
       {999999}},
      {"the same pid twice",
       {"--exclusive", "false", "--pid", "5101"},
       {"--pid", "5102", "--pid", "5102"},
       1,
       {b, b},
       Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json started = startSystem(c.start);
    const Json out = ok(concat({"tap-processes"}, c.pids));
    EXPECT_EQ(out.at("tapUUID"), kSystemTap);
    EXPECT_EQ(out.at("before"), c.before);
    EXPECT_EQ(out.at("tappedProcessObjectIDs"), c.tapped);
    EXPECT_EQ(out.at("droppedPIDs"), c.dropped);
    EXPECT_TRUE(out.at("ms").is_number());

    const auto tapList = taps(kSystemTap);
    ASSERT_EQ(tapList.size(), 1U);
    EXPECT_EQ(tapList.front().at("id"), started.at("tapObjectID"));
    const Json& description = tapList.front().at("description");
    // "after" is what the audio system kept; as a set it is what was written.
    EXPECT_EQ(out.at("after"), description.at("processes").size());
    const auto kept = description.at("processes").get<std::vector<std::uint32_t>>();
    // A pid given twice is reported as [b, b], but the kept list may hold b once. Comparing sets
    // accepts both.
    const auto wanted = c.tapped.get<std::vector<std::uint32_t>>();
    EXPECT_EQ(std::set<std::uint32_t>(kept.begin(), kept.end()),
              std::set<std::uint32_t>(wanted.begin(), wanted.end()));
    EXPECT_EQ(description.at("exclusive"), started.at("exclusive")) << "the exclusive flag is left alone";
  }
}

TEST_F(TapProcesses, MicAddressesTheMicrophoneTapOnly) {
  const std::uint32_t a = addProcess(5201);
  // Added directly on the server as a non-exclusive tap, so its list names the processes it hears.
  const std::uint32_t mic = addTap(kMicTap, {"--exclusive", "0"});
  // The system tap is live too, so a command that ignored --mic would change its list and fail the
  // last check.
  startSystem();
  const Json out = ok({"tap-processes", "--mic", "--pid", "5201"});
  EXPECT_EQ(out.at("tapUUID"), kMicTap);
  EXPECT_EQ(out.at("after"), 1);
  const auto micTaps = taps(kMicTap);
  ASSERT_EQ(micTaps.size(), 1U);
  EXPECT_EQ(micTaps.front().at("id"), mic);
  EXPECT_EQ(micTaps.front().at("description").at("processes"), Json::array({a}));
  EXPECT_EQ(taps(kSystemTap).at(0).at("description").at("processes"), Json::array());
}

// The rows run here on the simulated machine; the PipeWire tests run the same rows there.
TEST(TapRetargetFailures, ReportTheStepAndLeaveTheTapAsItWas) {
  // Uses no fixture, because the rows take their servers from the engine.
  testsupport::SimEngineUnderTest sim;
  expectTapRetargetFailures(sim);
}

}  // namespace
}  // namespace tapstest
