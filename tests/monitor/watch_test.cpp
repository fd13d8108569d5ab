// watch, run as a host runs it, against a private audio system.

#include <gtest/gtest.h>

#include "monitor/aggregate_rate_cases.h"
#include "support/audio_state.h"
#include "support/helper_runs.h"
#include "support/identities.h"
#include "support/server_control.h"

namespace monitortest {
namespace {

using namespace testsupport;  // NOLINT(google-build-using-namespace)

class Watch : public ::testing::Test {
 protected:
  TestServer sim;
};

TEST_F(Watch, ReportsSystemChangesFromOtherProcessesAndEndsOnTime) {
  auto watch = startHelper(sim, {"watch", "--seconds", "3"});
  const Json watching = nextLine(*watch);
  EXPECT_EQ(watching.value("event", ""), "watching");
  // No system aggregate and no system tap exist: only the system items are watched.
  EXPECT_EQ(watching["watched"], Json::array({"default_output", "device_list"}));
  EXPECT_EQ(watching["seconds"], 3.0);

  // Another helper process changes the default output.
  const ProcessResult set = sim.helper({"set-default-output", "--uid", "USBHeadsetDevice"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  const Json changed = nextEvent(*watch, "default_output_changed");
  EXPECT_EQ(changed["uid"], "USBHeadsetDevice");
  EXPECT_EQ(changed["name"], "USB Headset");
  EXPECT_EQ(changed["deviceID"], deviceIDs(sim, "USBHeadsetDevice").at(0));

  sim.ctl({"add-device", "--uid", "WatchTestDevice", "--out", "2"});
  EXPECT_EQ(nextEvent(*watch, "device_list_changed")["count"], 5);

  // A device list that cannot be read counts -1.
  sim.ctl({"fail", "--call", "get_size", "--status", "!obj", "--selector", "dev#", "--object", "1", "--times",
           "1"});
  sim.ctl({"notify", "--object", "1", "--selector", "dev#"});
  EXPECT_EQ(nextEvent(*watch, "device_list_changed")["count"], -1);

  const Json done = nextEvent(*watch, "done");
  for (const Json& line : {watching, changed, done}) {
    EXPECT_TRUE(line["t"].is_number() && line["t_rel"].is_number()) << line;
  }
  // Registration took part of the run: the end is counted from the start, loosely.
  EXPECT_GE(done["t_rel"].get<double>(), 2.99);
  EXPECT_LT(done["t_rel"].get<double>(), 8.0);
  EXPECT_LE(watching["t_rel"].get<double>(), changed["t_rel"].get<double>());
  const auto end = watch->wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0) << end->err;
  EXPECT_EQ(end->out, "");
}

TEST_F(Watch, FollowsTheAggregateAndTapNamedByTheOptions) {
  startSystem(sim);
  const std::uint32_t aggregate = deviceIDs(sim, kSystemUID).at(0);
  const std::uint32_t tap = tapIDs(sim, kSystemTap).at(0);
  auto watch = startHelper(sim, {"watch", "--seconds", "30"});
  EXPECT_EQ(nextLine(*watch)["watched"], Json::array({"default_output", "device_list", "aggregate_rate",
                                                      "aggregate_alive", "tap_format"}));

  sim.ctl({"set-rate", "--uid", kSystemUID, "--rate", "44100"});
  const Json rate = nextEvent(*watch, "aggregate_rate_changed");
  EXPECT_EQ(rate["rate"], 44100.0);

  // A rate that cannot be read is the integer -1, not -1.0.
  sim.ctl({"fail", "--call", "get", "--status", "who?", "--selector", "nsrt", "--object",
           std::to_string(aggregate), "--times", "1"});
  sim.ctl({"notify", "--object", std::to_string(aggregate), "--selector", "nsrt"});
  const auto failedRate = watch->readLine();
  ASSERT_TRUE(failedRate);
  EXPECT_NE(failedRate->find("\"rate\":-1,"), std::string::npos) << *failedRate;

  sim.ctl({"notify", "--object", std::to_string(tap), "--selector", "tfmt"});
  const Json format = nextEvent(*watch, "tap_format_changed");
  EXPECT_TRUE(format["sample_rate"].is_number()) << format;
  EXPECT_TRUE(format["channels"].is_number_integer()) << format;
  // A format that cannot be read leaves both keys out.
  sim.ctl({"fail", "--call", "get", "--status", "!obj", "--selector", "tfmt", "--object", std::to_string(tap),
           "--times", "1"});
  sim.ctl({"notify", "--object", std::to_string(tap), "--selector", "tfmt"});
  const Json noFormat = nextEvent(*watch, "tap_format_changed");
  EXPECT_FALSE(noFormat.contains("sample_rate") || noFormat.contains("channels")) << noFormat;

  // The aggregate goes away during the run.
  sim.ctl({"remove-device", "--uid", kSystemUID});
  EXPECT_EQ(nextEvent(*watch, "aggregate_alive_changed")["alive"], false);
  watch->signal(SIGKILL);
}

TEST_F(Watch, OnlyTheFirstOfTwoAggregatesSharingTheUIDIsWatched) {
  const auto first = addAggregate(sim, "shared.uid");
  const auto second = addAggregate(sim, "shared.uid");
  auto watch = startHelper(
      sim, {"watch", "--seconds", "30", "--aggregate-uid", "shared.uid", "--tap-uuid", "not-a-uuid"});
  // A tap UUID that does not parse only leaves the tap out.
  EXPECT_EQ(nextLine(*watch)["watched"],
            Json::array({"default_output", "device_list", "aggregate_rate", "aggregate_alive"}));
  sim.ctl({"notify", "--object", std::to_string(second), "--selector", "livn"});
  sim.ctl({"notify", "--object", std::to_string(first), "--selector", "livn"});
  const Json alive = nextLine(*watch);
  EXPECT_EQ(alive["event"], "aggregate_alive_changed");
  EXPECT_EQ(alive["alive"], true);
  // Nothing else came: the second device's notification had no listener.
  EXPECT_FALSE(watch->readLine(0.5)) << "a line for the second device";
  watch->signal(SIGKILL);
}

struct PlainDeviceCase {
  bool withAggregate;
  Json watched;
};

class WatchPlainDevice : public Watch, public ::testing::WithParamInterface<PlainDeviceCase> {};

// Another client's device may carry the aggregate's UID, listed before the aggregate or alone.
TEST_P(WatchPlainDevice, WithTheUIDIsNotWatchedAsTheAggregate) {
  const PlainDeviceCase& row = GetParam();
  const auto plain = addDevice(sim, "shared.uid", {"--out", "2", "--alive", "0"});
  const auto aggregate = row.withAggregate ? addAggregate(sim, "shared.uid") : 0U;
  auto watch = startHelper(sim, {"watch", "--seconds", "30", "--aggregate-uid", "shared.uid"});
  EXPECT_EQ(nextLine(*watch)["watched"], row.watched);
  sim.ctl({"notify", "--object", std::to_string(plain), "--selector", "livn"});
  sim.ctl({"notify", "--object", std::to_string(plain), "--selector", "nsrt"});
  if (row.withAggregate) {
    sim.ctl({"notify", "--object", std::to_string(aggregate), "--selector", "livn"});
    const Json alive = nextLine(*watch);
    EXPECT_EQ(alive["event"], "aggregate_alive_changed");
    EXPECT_EQ(alive["alive"], true);
  }
  EXPECT_FALSE(watch->readLine(0.5)) << "a line for the plain device";
  watch->signal(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, WatchPlainDevice,
    ::testing::Values(PlainDeviceCase{false, Json::array({"default_output", "device_list"})},
                      PlainDeviceCase{true, Json::array({"default_output", "device_list", "aggregate_rate",
                                                         "aggregate_alive"})}));

// The simulated machine's devices keep clocks of their own: only a rate set on
// the aggregate itself moves it.
TEST(WatchAggregateRate, HearsTheRateSetOnTheAggregateAndOnlyThat) {
  SimEngineUnderTest sim;
  expectAggregateRatesFollowTheSystem(sim);
}

struct ListenerFault {
  const char* selector;
  int exitCode;
  Json watched;  // null: no line at all
};

class WatchListenerFaults : public Watch, public ::testing::WithParamInterface<ListenerFault> {};

TEST_P(WatchListenerFaults, DefaultOutputListenerIsRequiredTheOthersAreLeftOut) {
  const ListenerFault& fault = GetParam();
  sim.ctl({"fail", "--call", "add_listener", "--status", "nope", "--selector", fault.selector});
  const ProcessResult result = sim.helper({"watch", "--seconds", "0.2"});
  EXPECT_EQ(result.exitCode, fault.exitCode) << result.err;
  if (fault.watched.is_null()) {
    EXPECT_EQ(result.out, "");
    const Json error = Json::parse(result.err)["error"];
    EXPECT_EQ(error["op"], "add_listener");
    EXPECT_EQ(error["osstatus"], 1852797029);
  } else {
    EXPECT_EQ(Json::parse(result.out.substr(0, result.out.find('\n')))["watched"], fault.watched);
  }
}

INSTANTIATE_TEST_SUITE_P(Selectors, WatchListenerFaults,
                         ::testing::Values(ListenerFault{"dOut", 4, Json()},
                                           ListenerFault{"dev#", 0, Json::array({"default_output"})}));

}  // namespace
}  // namespace monitortest
