// set-default-output, get-mute / set-mute and set-nominal-rate on the
// PipeWire engine, judged by pw-metadata, pw-dump, wpctl and what a sink plays.

#include <gtest/gtest.h>

#include <cmath>

#include "monitor/aggregate_rate_cases.h"
#include "pipewire/pipewire_engine_under_test.h"
#include "pipewire/pipewire_environment.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using testsupport::Json;

class DeviceControl : public PipeWireEngineTest {
 protected:
  std::uint32_t nodeId(const std::string& name) const {
    const Json node = testsupport::dumpGraph(*pw).node(name);
    return node.is_null() ? 0 : node["id"].get<std::uint32_t>();
  }
  std::string metadata(const std::string& name, const std::string& key) const {
    return testsupport::readMetadata(*pw, name)[key];
  }
};

TEST_F(DeviceControl, SetDefaultOutputIsWhatPipeWireAndTheNextPlayerUse) {
  const std::uint32_t headphones = deviceId("headphones");
  const Json result = ok({"set-default-output", "--uid", "headphones"});
  EXPECT_EQ(result, (Json{{"defaultOutputDeviceID", headphones}, {"requested", headphones}}));
  // Written as the desktop's tools write it; WirePlumber then makes it the default.
  EXPECT_EQ(testsupport::nameInValue(metadata("default", "default.configured.audio.sink")), "headphones");
  EXPECT_TRUE(eventually(
      [&] { return testsupport::nameInValue(metadata("default", "default.audio.sink")) == "headphones"; }));
  for (const Json& d : ok({"list-devices"})) EXPECT_EQ(d["isDefaultOutput"], d["uid"] == "headphones") << d;

  // A player started afterwards with no target is heard on the new default only.
  const auto player = testsupport::startPwPlay(*pw, testsupport::writeToneWav(*pw, 1000, 8));
  const auto heard = testsupport::analyseTone(testsupport::recordSink(*pw, "headphones", 1.0));
  EXPECT_GT(heard.rms, 0.05);
  EXPECT_NEAR(heard.frequency, 1000, 30);
  EXPECT_LT(testsupport::analyseTone(testsupport::recordSink(*pw, "speakers", 0.5)).rms, 0.001);
}

TEST_F(DeviceControl, SetDefaultOutputBackToTheFirstSinkIsReadBack) {
  ok({"set-default-output", "--uid", "headphones"});
  const std::uint32_t speakers = deviceId("speakers");
  const Json result = ok({"set-default-output", "--uid", "speakers"});
  EXPECT_EQ(result["defaultOutputDeviceID"], speakers) << result;
  EXPECT_EQ(testsupport::nameInValue(metadata("default", "default.configured.audio.sink")), "speakers");
}

// Mute and volume are the node's Props; the scalar is what wpctl shows (the
// cube root of the linear channel volume).
TEST_F(DeviceControl, MuteAndVolumeAreTheNodesPropsAsWpctlShowsThem) {
  const std::uint32_t node = nodeId("headphones");
  const Json set = ok({"set-mute", "--uid", "headphones", "--on", "1", "--volume", "0.4"});
  EXPECT_EQ(set["method"], "mute") << set;
  EXPECT_EQ(set["volumeApplied"], true);
  const auto shown = testsupport::wpctlVolume(*pw, node);
  EXPECT_TRUE(shown.muted);
  EXPECT_NEAR(shown.volume, 0.40, 0.005);
  const Json props = testsupport::dumpGraph(*pw).props("headphones");
  EXPECT_EQ(props["mute"], true) << props;
  ASSERT_EQ(props["channelVolumes"].size(), 2U) << props;
  for (const Json& v : props["channelVolumes"]) EXPECT_NEAR(v.get<double>(), 0.064, 0.001);
  // The other sink is untouched.
  EXPECT_FALSE(testsupport::wpctlVolume(*pw, nodeId("speakers")).muted);

  // The read-back the command gave is the state PipeWire now holds.
  const Json after = set["after"];
  ASSERT_FALSE(after["mute"].empty()) << after;
  for (const Json& m : after["mute"]) EXPECT_EQ(m["on"], true) << after;
  ASSERT_FALSE(after["volume"].empty()) << after;
  for (const Json& v : after["volume"]) EXPECT_NEAR(v["scalar"].get<double>(), 0.4, 0.001) << after;

  // Changed with the desktop's tool, read with get-mute.
  ASSERT_EQ(pw->tool("wpctl", {"set-mute", std::to_string(node), "0"}).exitCode, 0);
  ASSERT_EQ(pw->tool("wpctl", {"set-volume", std::to_string(node), "0.7"}).exitCode, 0);
  Json got;
  EXPECT_TRUE(eventually([&] {
    got = ok({"get-mute", "--uid", "headphones"});
    return !got["mute"].empty() && got["mute"][0]["on"] == false && !got["volume"].empty() &&
           std::abs(got["volume"][0]["scalar"].get<double>() - 0.7) < 0.001;
  })) << got;
  EXPECT_EQ(got["uid"], "headphones");
  EXPECT_EQ(got["name"], "Test Headphones");
  EXPECT_EQ(got["deviceID"], deviceId("headphones"));
  for (const Json& m : got["mute"]) EXPECT_EQ(m["settable"], true) << got;
  for (const Json& v : got["volume"]) {
    EXPECT_EQ(v["settable"], true) << got;
    EXPECT_NEAR(v["scalar"].get<double>(), 0.7, 0.001) << got;
  }
}

TEST_F(DeviceControl, UnmutingAndVolumeAloneReachPipeWire) {
  const std::uint32_t node = nodeId("speakers");
  ASSERT_EQ(pw->tool("wpctl", {"set-mute", std::to_string(node), "1"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    std::string method;
    bool muted;
    double volume;
  };
  for (const Case& c :
       {Case{{"--on", "0"}, "mute", false, 1.0}, Case{{"--volume", "0.25"}, "none", false, 0.25},
        Case{{"--on", "1"}, "mute", true, 0.25}, Case{{"--volume", "0"}, "none", true, 0.0}}) {
    std::vector<std::string> args{"set-mute", "--uid", "speakers"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    const Json result = ok(args);
    EXPECT_EQ(result["method"], c.method) << result;
    const auto shown = testsupport::wpctlVolume(*pw, node);
    EXPECT_EQ(shown.muted, c.muted);
    EXPECT_NEAR(shown.volume, c.volume, 0.005);
  }
}

// The graph runs at one rate: a device's rate is set by forcing the graph's,
// and only the allowed rates are accepted.
TEST_F(DeviceControl, SetNominalRateForcesTheGraphRateAndReadsItBack) {
  const std::uint32_t speakers = deviceId("speakers");
  const Json result = ok({"set-nominal-rate", "--uid", "speakers", "--rate", "96000"});
  EXPECT_EQ(result, (Json{{"deviceID", speakers}, {"requested", 96000}, {"nominalRate", 96000}}));
  EXPECT_EQ(metadata("settings", "clock.force-rate"), "96000");
  for (const Json& d : ok({"list-devices"})) {
    if (d["uid"] == "speakers") {
      EXPECT_EQ(d["nominalRate"], 96000) << d;
    }
  }

  const auto refused = server->helper({"set-nominal-rate", "--uid", "speakers", "--rate", "12345"});
  const Json error = testsupport::expectError(refused, 4);
  EXPECT_EQ(error["op"], "set_nominal_rate") << error;
  EXPECT_EQ(error["code"], "osstatus") << error;
  EXPECT_EQ(metadata("settings", "clock.force-rate"), "96000") << "a refused rate changes nothing";

  const Json back = ok({"set-nominal-rate", "--uid", "speakers", "--rate", "44100"});
  EXPECT_EQ(back["nominalRate"], 44100) << back;
  EXPECT_EQ(metadata("settings", "clock.force-rate"), "44100");
}

// The aggregate runs in the same graph as every device: a rate set on it or on
// any device is the aggregate's too, and a watch hears it.
TEST(AggregateRate, FollowsTheGraphRateSetOnAnyDevice) {
  PipeWireEngineUnderTest pipewire(freshDaemon());
  monitortest::expectAggregateRatesFollowTheSystem(pipewire);
}

}  // namespace
}  // namespace pwtest
