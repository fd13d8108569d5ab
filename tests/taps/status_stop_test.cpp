/*
 * Checks what status and stop print, count and remove on a simulated audio system. Objects are
 * planted directly or built by start-system, the command runs, and its output is compared with ids
 * and values known from the setup or read from the server. A successful stop prints the same shape
 * as status, so emptyStatus() is the expected output of both when nothing is left under the
 * identities. Tap UUIDs match in any letter case but aggregate UIDs only exactly, and the
 * duplicate cases plant other spellings to hold the commands to that.
 */
#include <set>

#include "support/error_payloads.h"
#include "support/identities.h"
#include "support/private_server_test.h"
#include "taps/status_stop_failures.h"

namespace tapstest {
namespace {

using namespace testsupport;  // NOLINT(google-build-using-namespace)
using TapsTest = PrivateServerTest;

// These six keys are present whatever is found; ids, rate and format join them only when there is
// an object to read them from. The UUID is expected in canonical form even if the option was in
// lower case, so callers pass kOtherTap and not lower(kOtherTap).
Json emptyStatus(const std::string& aggregateUID = kSystemUID, const std::string& tapUUID = kSystemTap) {
  return {{"aggregateExists", false},     {"tapExists", false}, {"aggregateCount", 0}, {"tapCount", 0},
          {"aggregateUID", aggregateUID}, {"tapUUID", tapUUID}};
}

class StatusStop : public TapsTest {};

TEST_F(StatusStop, NothingThereGivesTheSixKeysForStatusAndStop) {
  EXPECT_EQ(ok({"status"}), emptyStatus());
  EXPECT_EQ(ok({"stop"}), emptyStatus());
  EXPECT_EQ(ok({"status", "--aggregate-uid", "a/b", "--tap-uuid", lower(kOtherTap)}),
            emptyStatus("a/b", kOtherTap));
  EXPECT_EQ(ok({"status", "--mic"}), emptyStatus(kMicUID, kMicTap));
}

TEST_F(StatusStop, StatusDescribesThePairStartSystemBuilt) {
  const Json started = startSystem({"--tap-uuid", lower(kSystemTap)});
  // Taken before status runs, so the last check can compare the entire state and notice a change
  // anywhere in it.
  const Json state = sim.state();
  const Json tap = tapsIn(state, kSystemTap).at(0);
  const Json aggregate = devicesIn(state, kSystemUID).at(0);

  // A lower-case option still finds the tap and is reported in canonical form.
  const Json status = ok({"status", "--tap-uuid", lower(kSystemTap)});
  // The ids come from what start-system printed, and the rate and format from the server's state,
  // so the two commands are checked against each other. Comparing whole objects also rules out
  // extra keys.
  Json expected = emptyStatus();
  expected["aggregateExists"] = true;
  expected["tapExists"] = true;
  expected["aggregateCount"] = 1;
  expected["tapCount"] = 1;
  expected["aggregateDeviceID"] = started.at("aggregateDeviceID");
  expected["aggregateNominalRate"] = aggregate.at("rate");
  expected["tapObjectID"] = started.at("tapObjectID");
  expected["sample_rate"] = tap.at("format").at("sample_rate");
  expected["channels"] = tap.at("format").at("channels");
  EXPECT_EQ(status, expected);
  EXPECT_EQ(sim.state(), state) << "status changes nothing";
}

TEST_F(StatusStop, DuplicatesAreCountedAndTheFirstListedIsReported) {
  // The first tap reports its uid in lower case. A case-sensitive match would count 1 instead of 2
  // and report the other tap's id.
  const std::uint32_t first = addTap(kSystemTap, {"--uid-text", lower(kSystemTap)});
  addTap(kSystemTap);
  addTap(kOtherTap);
  Json status = ok({"status"});
  EXPECT_EQ(status.at("tapCount"), 2);
  EXPECT_EQ(status.at("tapExists"), true);
  EXPECT_EQ(status.at("tapObjectID"), first);
  EXPECT_EQ(status.at("aggregateExists"), false);
  // A missing object has its id left out altogether, not printed as 0 or null.
  EXPECT_FALSE(status.contains("aggregateDeviceID"));

  const std::uint32_t firstAggregate = addAggregate(kSystemUID);
  addAggregate(kSystemUID);
  // This one differs only in letter case and must not be counted, so three planted aggregates give
  // a count of 2.
  addAggregate(upper(kSystemUID));
  status = ok({"status"});
  EXPECT_EQ(status.at("aggregateCount"), 2);
  EXPECT_EQ(status.at("aggregateExists"), true);
  EXPECT_EQ(status.at("aggregateDeviceID"), firstAggregate);
}

TEST_F(StatusStop, StopRemovesThePairDuplicatesAndLowerCaseLeftoversOnly) {
  startSystem();
  addTap(kSystemTap);
  addTap(kSystemTap, {"--uid-text", lower(kSystemTap)});
  const std::uint32_t other = addTap(kOtherTap);
  ASSERT_EQ(taps(kSystemTap).size(), 3U);

  EXPECT_EQ(ok({"stop"}), emptyStatus());
  const Json state = sim.state();
  EXPECT_TRUE(tapsIn(state, kSystemTap).empty());
  EXPECT_TRUE(devicesIn(state, kSystemUID).empty());
  // Counts all taps on the server, not those of one UUID: the three matching ones are gone and
  // only the one under kOtherTap remains.
  ASSERT_EQ(state.at("taps").size(), 1U);
  EXPECT_EQ(state.at("taps").at(0).at("id"), other);
}

TEST_F(StatusStop, UnreadableRateAndFormatAreLeftOut) {
  startSystem();
  fault({"--call", "get", "--selector", "nsrt", "--status", "who?"});
  // One failed format read costs two keys, sample_rate and channels. The object ids do not depend
  // on these reads and stay.
  fault({"--call", "get", "--selector", "tfmt", "--status", "!obj"});
  const Json status = ok({"status"});
  EXPECT_TRUE(status.contains("aggregateDeviceID"));
  EXPECT_TRUE(status.contains("tapObjectID"));
  for (const char* key : {"aggregateNominalRate", "sample_rate", "channels"}) {
    EXPECT_FALSE(status.contains(key)) << key;
  }
}

// The rows run here on the simulated machine; the PipeWire tests run the same rows there.
TEST(StatusStopFailures, ReportTheErrorPrintNoStatusAndStillAttemptEveryRemoval) {
  testsupport::SimEngineUnderTest sim;
  expectStatusStopFailures(sim);
}

TEST_F(StatusStop, StopDestroysTheSecondDuplicateWhenTheFirstFailsAndReportsTheFirst) {
  const std::uint32_t first = addTap(kSystemTap);
  const std::uint32_t second = addTap(kSystemTap);
  // --object confines the fault to the first tap and --times to a single call, so the second tap
  // can be removed and the later retry succeeds.
  fault({"--call", "destroy_tap", "--object", std::to_string(first), "--status", "who?", "--times", "1"});

  expectFailure(sim.helper({"stop"}), 4, osStatusPayload("destroy_tap", kWho, kWhoText));
  const auto left = taps(kSystemTap);
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left.front().at("id"), first);
  EXPECT_NE(left.front().at("id"), second);

  // The leftover goes on the next try.
  EXPECT_EQ(ok({"stop"}), emptyStatus());
}

TEST_F(StatusStop, StopStillRemovesTheRestWhenTheFirstAggregateRemovalFails) {
  // The failing aggregate is the one listed first, so the second aggregate and the tap have to be
  // removed while an error is already waiting to be reported.
  const std::uint32_t first = addAggregate(kSystemUID);
  addAggregate(kSystemUID);
  addTap(kSystemTap);
  fault(
      {"--call", "destroy_aggregate", "--object", std::to_string(first), "--status", "!obj", "--times", "1"});

  expectFailure(sim.helper({"stop"}), 4, osStatusPayload("destroy_aggregate", kBadObject, kBadObjectText));
  const Json state = sim.state();
  const auto left = devicesIn(state, kSystemUID);
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left.front().at("id"), first);
  EXPECT_TRUE(tapsIn(state, kSystemTap).empty());
}

}  // namespace
}  // namespace tapstest
