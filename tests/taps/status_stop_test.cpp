#include <set>

#include "support/error_payloads.h"
#include "support/identities.h"
#include "support/private_server_test.h"

namespace tapstest {
namespace {

using namespace testsupport;  // NOLINT(google-build-using-namespace)
using TapsTest = PrivateServerTest;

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
  const Json state = sim.state();
  const Json tap = tapsIn(state, kSystemTap).at(0);
  const Json aggregate = devicesIn(state, kSystemUID).at(0);

  // A lower-case option still finds the tap and is reported in canonical form.
  const Json status = ok({"status", "--tap-uuid", lower(kSystemTap)});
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
  const std::uint32_t first = addTap(kSystemTap, {"--uid-text", lower(kSystemTap)});
  addTap(kSystemTap);
  addTap(kOtherTap);
  Json status = ok({"status"});
  EXPECT_EQ(status.at("tapCount"), 2);
  EXPECT_EQ(status.at("tapExists"), true);
  EXPECT_EQ(status.at("tapObjectID"), first);
  EXPECT_EQ(status.at("aggregateExists"), false);
  EXPECT_FALSE(status.contains("aggregateDeviceID"));

  const std::uint32_t firstAggregate = addAggregate(kSystemUID);
  addAggregate(kSystemUID);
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
  ASSERT_EQ(state.at("taps").size(), 1U);
  EXPECT_EQ(state.at("taps").at(0).at("id"), other);
}

TEST_F(StatusStop, UnreadableRateAndFormatAreLeftOut) {
  startSystem();
  fault({"--call", "get", "--selector", "nsrt", "--status", "who?"});
  fault({"--call", "get", "--selector", "tfmt", "--status", "!obj"});
  const Json status = ok({"status"});
  EXPECT_TRUE(status.contains("aggregateDeviceID"));
  EXPECT_TRUE(status.contains("tapObjectID"));
  for (const char* key : {"aggregateNominalRate", "sample_rate", "channels"}) {
    EXPECT_FALSE(status.contains(key)) << key;
  }
}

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

// Each row starts from a default pair; the counts are what remains afterwards.
TEST(StatusStopFailures, ReportTheErrorPrintNoStatusAndStillAttemptEveryRemoval) {
  const std::string badText = "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E91Z";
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
    testsupport::TestServer server;
    runOk(server, {"start-system"});
    for (const auto& f : c.faults) fault(server, f);

    expectFailure(server.helper(concat({c.command}, c.args)), c.exitCode, c.payload);

    server.ctl({"clear-faults"});
    const Json after = server.state();
    EXPECT_EQ(tapsIn(after, kSystemTap).size(), c.tapsLeft);
    EXPECT_EQ(devicesIn(after, kSystemUID).size(), c.aggregatesLeft);
  }
}

TEST_F(StatusStop, StopDestroysTheSecondDuplicateWhenTheFirstFailsAndReportsTheFirst) {
  const std::uint32_t first = addTap(kSystemTap);
  const std::uint32_t second = addTap(kSystemTap);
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
