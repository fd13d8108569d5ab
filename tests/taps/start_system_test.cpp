#include <set>

#include "support/error_payloads.h"
#include "support/identities.h"
#include "support/private_server_test.h"

namespace tapstest {
namespace {

using namespace testsupport;  // NOLINT(google-build-using-namespace)
using TapsTest = PrivateServerTest;

class StartSystem : public TapsTest {};

TEST_F(StartSystem, DefaultsBuildOneExclusivePairAndReportItsIdentities) {
  const Json out = startSystem();

  const std::set<std::string> keys{"aggregateUID",
                                   "tapUUID",
                                   "aggregateDeviceID",
                                   "tapObjectID",
                                   "tappedProcessObjectIDs",
                                   "droppedPIDs",
                                   "sample_rate",
                                   "channels",
                                   "mute",
                                   "private",
                                   "exclusive",
                                   "autostart",
                                   "aggregateNominalRate"};
  std::set<std::string> got;
  for (const auto& item : out.items()) got.insert(item.key());
  EXPECT_EQ(got, keys);

  EXPECT_EQ(out.at("aggregateUID"), kSystemUID);
  EXPECT_EQ(out.at("tapUUID"), kSystemTap);
  EXPECT_EQ(out.at("mute"), "unmuted");
  EXPECT_TRUE(out.at("private").is_number_integer());
  EXPECT_EQ(out.at("private"), 0);
  EXPECT_TRUE(out.at("autostart").is_number_integer());
  EXPECT_EQ(out.at("autostart"), 0);
  EXPECT_TRUE(out.at("exclusive").is_boolean());
  EXPECT_EQ(out.at("exclusive"), true);
  EXPECT_EQ(out.at("tappedProcessObjectIDs"), Json::array());
  EXPECT_EQ(out.at("droppedPIDs"), Json::array());
  EXPECT_TRUE(out.at("channels").is_number_integer());
  EXPECT_TRUE(out.at("sample_rate").is_number());

  const auto tapList = taps(kSystemTap);
  const auto aggregates = devices(kSystemUID);
  ASSERT_EQ(tapList.size(), 1U);
  ASSERT_EQ(aggregates.size(), 1U);
  const Json& tap = tapList.front();
  const Json& aggregate = aggregates.front();

  EXPECT_EQ(out.at("tapObjectID"), tap.at("id"));
  EXPECT_EQ(out.at("aggregateDeviceID"), aggregate.at("id"));
  EXPECT_EQ(out.at("tapUUID"), tap.at("uid"));
  EXPECT_EQ(out.at("sample_rate"), tap.at("format").at("sample_rate"));
  EXPECT_EQ(out.at("channels"), tap.at("format").at("channels"));
  EXPECT_EQ(out.at("aggregateNominalRate"), aggregate.at("rate"));

  const Json& description = tap.at("description");
  EXPECT_EQ(description.at("name"), kSystemName + " Tap");
  EXPECT_EQ(upper(description.at("uuid").get<std::string>()), kSystemTap);
  EXPECT_EQ(description.at("processes"), Json::array());
  EXPECT_EQ(description.at("exclusive"), true);
  EXPECT_EQ(description.at("mixdown"), true);
  EXPECT_EQ(description.at("mono"), false);
  EXPECT_EQ(description.at("private"), false);
  EXPECT_EQ(description.at("muteBehavior"), 0);

  // Exactly four keys without autostart, numbers as integers, one tap entry.
  const Json expected = {{"name", kSystemName},
                         {"uid", kSystemUID},
                         {"private", 0},
                         {"taps", Json::array({{{"uid", tap.at("uid")}, {"drift", 0}}})}};
  EXPECT_EQ(aggregate.at("aggregate"), expected);
  EXPECT_TRUE(aggregate.at("aggregate").at("private").is_number_integer());
  EXPECT_TRUE(aggregate.at("aggregate").at("taps").at(0).at("drift").is_number_integer());
}

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::string aggregateUID;
  std::string aggregateName;
  std::string tapUUID;
  int isPrivate;
  int autostart;
  std::string muteWord;
  int muteBehavior;
};

TEST_F(StartSystem, OptionsReachTheTapTheAggregateAndTheResult) {
  const std::vector<OptionCase> cases{
      {"private with autostart",
       {"--private", "1", "--autostart", "1"},
       kSystemUID,
       kSystemName,
       kSystemTap,
       1,
       1,
       "unmuted",
       0},
      {"private only", {"--private", "1"}, kSystemUID, kSystemName, kSystemTap, 1, 0, "unmuted", 0},
      {"muted when tapped",
       {"--mute", "muted-when-tapped"},
       kSystemUID,
       kSystemName,
       kSystemTap,
       0,
       0,
       "muted-when-tapped",
       2},
      {"muted", {"--mute", "muted"}, kSystemUID, kSystemName, kSystemTap, 0, 0, "muted", 1},
      {"own identities, lower-case uuid",
       {"--aggregate-uid", "org.example/capture", "--aggregate-name", "Capture", "--tap-uuid",
        lower(kOtherTap)},
       "org.example/capture",
       "Capture",
       kOtherTap,
       0,
       0,
       "unmuted",
       0},
      {"microphone identities", {"--mic"}, kMicUID, "Tavrin Microphone", kMicTap, 0, 0, "unmuted", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json out = startSystem(c.args);
    EXPECT_EQ(out.at("aggregateUID"), c.aggregateUID);
    EXPECT_EQ(upper(out.at("tapUUID").get<std::string>()), c.tapUUID);
    EXPECT_EQ(out.at("private"), c.isPrivate);
    EXPECT_EQ(out.at("autostart"), c.autostart);
    EXPECT_EQ(out.at("mute"), c.muteWord);

    const auto tapList = taps(c.tapUUID);
    const auto aggregates = devices(c.aggregateUID);
    ASSERT_EQ(tapList.size(), 1U);
    ASSERT_EQ(aggregates.size(), 1U);
    const Json& description = tapList.front().at("description");
    EXPECT_EQ(description.at("name"), c.aggregateName + " Tap");
    EXPECT_EQ(description.at("private"), c.isPrivate == 1);
    EXPECT_EQ(description.at("muteBehavior"), c.muteBehavior);

    const Json& dictionary = aggregates.front().at("aggregate");
    EXPECT_EQ(dictionary.at("name"), c.aggregateName);
    EXPECT_EQ(dictionary.at("private"), c.isPrivate);
    EXPECT_EQ(dictionary.contains("tapautostart"), c.autostart == 1);
    if (c.autostart == 1) {
      EXPECT_EQ(dictionary.at("tapautostart"), 1);
      EXPECT_TRUE(dictionary.at("tapautostart").is_number_integer());
    }
  }
}

TEST_F(StartSystem, PidsAreResolvedToProcessObjects) {
  const std::uint32_t first = addProcess(4101);
  const std::uint32_t second = addProcess(4102);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Json tapped;
    Json dropped;
    bool exclusive;
  };
  const std::vector<Case> cases{
      {"not exclusive ignores pid 0",
       {"--exclusive", "false", "--pid", "0", "--pid", "4101"},
       {first},
       Json::array(),
       false},
      {"exclusive leaves the pid out", {"--pid", "4101"}, {first}, Json::array(), true},
      {"unknown pids are dropped, order kept",
       {"--pid", "4102", "--pid", "999999", "--pid", "-3", "--pid", "4101"},
       {second, first},
       {999999},
       true},
      {"not exclusive with one of two known",
       {"--exclusive", "false", "--pid", "999998", "--pid", "4102"},
       {second},
       {999998},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json out = startSystem(c.args);
    EXPECT_EQ(out.at("tappedProcessObjectIDs"), c.tapped);
    EXPECT_EQ(out.at("droppedPIDs"), c.dropped);
    EXPECT_EQ(out.at("exclusive"), c.exclusive);
    const auto tapList = taps(kSystemTap);
    ASSERT_EQ(tapList.size(), 1U);
    EXPECT_EQ(tapList.front().at("description").at("processes"), c.tapped);
    EXPECT_EQ(tapList.front().at("description").at("exclusive"), c.exclusive);
  }
}

TEST_F(StartSystem, RunningTwiceLeavesOnePair) {
  const Json first = startSystem();
  const Json second = startSystem();
  EXPECT_NE(first.at("tapObjectID"), second.at("tapObjectID"));
  EXPECT_NE(first.at("aggregateDeviceID"), second.at("aggregateDeviceID"));
  const auto tapList = taps(kSystemTap);
  const auto aggregates = devices(kSystemUID);
  ASSERT_EQ(tapList.size(), 1U);
  ASSERT_EQ(aggregates.size(), 1U);
  EXPECT_EQ(tapList.front().at("id"), second.at("tapObjectID"));
  EXPECT_EQ(aggregates.front().at("id"), second.at("aggregateDeviceID"));
}

TEST_F(StartSystem, LeftoversAndDuplicatesAreRemovedOthersKept) {
  addTap(kSystemTap);
  addTap(kSystemTap);
  addTap(kSystemTap, {"--uid-text", lower(kSystemTap)});
  const std::uint32_t other = addTap(kOtherTap);
  addAggregate(kSystemUID, {"--tap", lower(kSystemTap)});
  addAggregate(kSystemUID);
  // Aggregate UIDs match exactly: another letter case is somebody else's device.
  const std::uint32_t upperCase = addAggregate(upper(kSystemUID));
  ASSERT_EQ(taps(kSystemTap).size(), 3U);
  ASSERT_EQ(devices(kSystemUID).size(), 2U);

  const Json out = startSystem();
  const auto tapList = taps(kSystemTap);
  ASSERT_EQ(tapList.size(), 1U);
  EXPECT_EQ(tapList.front().at("id"), out.at("tapObjectID"));
  const auto others = taps(kOtherTap);
  ASSERT_EQ(others.size(), 1U);
  EXPECT_EQ(others.front().at("id"), other);
  const auto aggregates = devices(kSystemUID);
  ASSERT_EQ(aggregates.size(), 1U);
  EXPECT_EQ(aggregates.front().at("id"), out.at("aggregateDeviceID"));
  const auto kept = devices(upper(kSystemUID));
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept.front().at("id"), upperCase);
}

TEST_F(StartSystem, NominalRateThatCannotBeReadIsLeftOut) {
  fault({"--call", "get", "--selector", "nsrt", "--status", "who?"});
  const Json out = startSystem();
  EXPECT_FALSE(out.contains("aggregateNominalRate"));
  EXPECT_EQ(taps(kSystemTap).size(), 1U);
  EXPECT_EQ(devices(kSystemUID).size(), 1U);
}

struct FailureCase {
  const char* name;
  bool earlierPair;  // a pair with the default identities exists before the run
  std::vector<int> processes;
  std::vector<std::vector<std::string>> faults;
  std::vector<std::string> args;
  int exitCode;
  Json payload;
  std::size_t tapsLeft;
  std::size_t aggregatesLeft;
};

// Each row runs against a fresh audio system; afterwards nothing may exist but
// what the row names: no half-built pair, no stray tap from a rollback.
TEST(StartSystemFailures, ReportTheStepAndLeaveOnlyWhatTheyMust) {
  const std::string shortUUID = kSystemTap.substr(0, 35);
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
    testsupport::TestServer server;
    if (c.earlierPair) runOk(server, {"start-system"});
    for (const int pid : c.processes) server.ctl({"add-process", "--pid", std::to_string(pid)});
    const Json before = server.state();
    for (const auto& f : c.faults) fault(server, f);

    expectFailure(server.helper(concat({"start-system"}, c.args)), c.exitCode, c.payload);

    server.ctl({"clear-faults"});
    const Json after = server.state();
    EXPECT_EQ(tapsIn(after, kSystemTap).size(), c.tapsLeft);
    EXPECT_EQ(devicesIn(after, kSystemUID).size(), c.aggregatesLeft);
    EXPECT_EQ(after.at("taps").size(), c.tapsLeft);
    EXPECT_EQ(aggregateCount(after), c.aggregatesLeft);
    if (c.exitCode == 5) {
      EXPECT_EQ(after, before) << "a bad uuid touches nothing";
    }
  }
}

}  // namespace
}  // namespace tapstest
