/*
 * Runs start-system with different options against a simulated audio system and compares the JSON
 * it prints with the taps and aggregate devices listed afterwards. Objects are looked up by
 * identity, and their ids are then matched against the printed ones, so a result that names a
 * stale object fails. Processes, leftovers and faults are planted before the run that has to meet
 * them. The rows of each table written out here share one server, so a row also relies on
 * start-system replacing a pair that an earlier row left under the same identities.
 */
#include <set>

#include "support/error_payloads.h"
#include "support/identities.h"
#include "support/private_server_test.h"
#include "taps/start_system_failures.h"

namespace tapstest {
namespace {

using namespace testsupport;  // NOLINT(google-build-using-namespace)
using TapsTest = PrivateServerTest;

class StartSystem : public TapsTest {};

TEST_F(StartSystem, DefaultsBuildOneExclusivePairAndReportItsIdentities) {
  const Json out = startSystem();

  // The whole key set is compared, so an extra key in the output fails just as a missing one does.
  // aggregateNominalRate belongs to it only while the rate can be read;
  // NominalRateThatCannotBeReadIsLeftOut covers the other case.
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
  // Json treats 0 and 0.0 as equal, so the value checks alone would accept a floating-point
  // number. The type checks pin private and autostart to integers, while exclusive has to be a
  // real boolean.
  EXPECT_TRUE(out.at("private").is_number_integer());
  EXPECT_EQ(out.at("private"), 0);
  EXPECT_TRUE(out.at("autostart").is_number_integer());
  EXPECT_EQ(out.at("autostart"), 0);
  EXPECT_TRUE(out.at("exclusive").is_boolean());
  EXPECT_EQ(out.at("exclusive"), true);
  // No pid was given, and in an exclusive tap the list names the processes left out, so an empty
  // list means that nothing is excluded.
  EXPECT_EQ(out.at("tappedProcessObjectIDs"), Json::array());
  EXPECT_EQ(out.at("droppedPIDs"), Json::array());
  EXPECT_TRUE(out.at("channels").is_number_integer());
  EXPECT_TRUE(out.at("sample_rate").is_number());

  const auto tapList = taps(kSystemTap);
  const auto aggregates = devices(kSystemUID);
  // ASSERT ends the test here on a wrong count, because calling front() on an empty list below
  // would be undefined behaviour.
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
  // Upper-casing leaves the letter case of the description's uuid open, while the printed tapUUID
  // was compared exactly above.
  EXPECT_EQ(upper(description.at("uuid").get<std::string>()), kSystemTap);
  EXPECT_EQ(description.at("processes"), Json::array());
  EXPECT_EQ(description.at("exclusive"), true);
  EXPECT_EQ(description.at("mixdown"), true);
  EXPECT_EQ(description.at("mono"), false);
  // The tap description holds private as a boolean; the printed result and the aggregate's
  // dictionary hold the same setting as 0 or 1.
  EXPECT_EQ(description.at("private"), false);
  EXPECT_EQ(description.at("muteBehavior"), 0);

  // Exactly four keys without autostart, numbers as integers, one tap entry.
  const Json expected = {{"name", kSystemName},
                         {"uid", kSystemUID},
                         {"private", 0},
                         {"taps", Json::array({{{"uid", tap.at("uid")}, {"drift", 0}}})}};
  // The taps entry has to refer to the tap by the uid the server reports for it, not by its object
  // id. Equality also covers the key set, so a stray tapautostart key would fail here.
  EXPECT_EQ(aggregate.at("aggregate"), expected);
  EXPECT_TRUE(aggregate.at("aggregate").at("private").is_number_integer());
  EXPECT_TRUE(aggregate.at("aggregate").at("taps").at(0).at("drift").is_number_integer());
}

// One start-system command line and what it should lead to. tapUUID has to be in upper case,
// because the printed value is upper-cased before the comparison. muteWord is the printed spelling
// and muteBehavior the number in the tap description: unmuted is 0, muted is 1 and
// muted-when-tapped is 2.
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

// There is no stop between the rows. Those that repeat the default identities find exactly one tap
// and one aggregate only if start-system removed the preceding pair first. A pair under other
// identities does not enter the counts, since the lookups go by the row's own UUID and UID.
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
    // The row's int becomes a boolean here to match the type in the tap description; the
    // dictionary check below compares the integer itself.
    EXPECT_EQ(description.at("private"), c.isPrivate == 1);
    EXPECT_EQ(description.at("muteBehavior"), c.muteBehavior);

    const Json& dictionary = aggregates.front().at("aggregate");
    EXPECT_EQ(dictionary.at("name"), c.aggregateName);
    EXPECT_EQ(dictionary.at("private"), c.isPrivate);
    // With autostart off the key is absent from the dictionary rather than 0, although the printed
    // result still carries autostart as 0.
    EXPECT_EQ(dictionary.contains("tapautostart"), c.autostart == 1);
    if (c.autostart == 1) {
      EXPECT_EQ(dictionary.at("tapautostart"), 1);
      EXPECT_TRUE(dictionary.at("tapautostart").is_number_integer());
    }
  }
}

// Pids are taken in the order given. Zero and negative ones are skipped without a trace, an
// unknown positive one goes to droppedPIDs, and a known one becomes its process object id. So
// 4102, 999999, -3, 4101 gives tapped [second, first] and dropped [999999].
TEST_F(StartSystem, PidsAreResolvedToProcessObjects) {
  const std::uint32_t first = addProcess(4101);
  const std::uint32_t second = addProcess(4102);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A braced list of numbers such as {first} builds a Json array, so a row with a single id
    // expects a list of one and not a bare number.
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
    // The tapped list is filled the same way for both settings; this flag alone decides whether
    // the listed processes are the ones captured or the ones left out.
    EXPECT_EQ(out.at("exclusive"), c.exclusive);
    const auto tapList = taps(kSystemTap);
    ASSERT_EQ(tapList.size(), 1U);
    EXPECT_EQ(tapList.front().at("description").at("processes"), c.tapped);
    EXPECT_EQ(tapList.front().at("description").at("exclusive"), c.exclusive);
  }
}

// The second run has to build a new pair, not reuse the first, so both ids must differ and the
// survivors must be the ones it printed. The counts alone would also pass if the first pair had
// simply been kept.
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
  // This tap reports its uid in lower case, so it is removed only if tap UUIDs are matched without
  // regard to letter case.
  addTap(kSystemTap, {"--uid-text", lower(kSystemTap)});
  const std::uint32_t other = addTap(kOtherTap);
  addAggregate(kSystemUID, {"--tap", lower(kSystemTap)});
  addAggregate(kSystemUID);
  // Aggregate UIDs match exactly: another letter case is somebody else's device.
  const std::uint32_t upperCase = addAggregate(upper(kSystemUID));
  // Confirms the setup, since the final counts of one would mean little with nothing to remove.
  // The lower-case tap is counted, giving 3, and the upper-case aggregate is not, giving 2.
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
  // The rate is only extra information: when reading it fails, its key is dropped and the pair is
  // still built and kept.
  fault({"--call", "get", "--selector", "nsrt", "--status", "who?"});
  const Json out = startSystem();
  EXPECT_FALSE(out.contains("aggregateNominalRate"));
  EXPECT_EQ(taps(kSystemTap).size(), 1U);
  EXPECT_EQ(devices(kSystemUID).size(), 1U);
}

// The rows run here on the simulated machine; the PipeWire tests run the same rows there.
TEST(StartSystemFailures, ReportTheStepAndLeaveOnlyWhatTheyMust) {
  testsupport::SimEngineUnderTest sim;
  expectStartSystemFailures(sim);
}

}  // namespace
}  // namespace tapstest
