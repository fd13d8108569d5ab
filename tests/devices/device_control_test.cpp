/*
 * Runs the helper's device commands against a private audio server and checks their JSON output,
 * error payloads and exit codes. Each change is checked twice, in what the command reports and in
 * the server's own state, because a command can fail after it has already changed the device.
 * Rejected arguments end with exit code 2 and failed system calls with 4, the latter naming the
 * step that failed. The commands that set a value read it back before they report.
 */
#include <gtest/gtest.h>

#include "support/audio_state.h"
#include "support/error_payloads.h"
#include "support/helper_runs.h"

namespace {

using testsupport::badArgsPayload;
using testsupport::deviceID;
using testsupport::deviceState;
using testsupport::fault;
using testsupport::Json;
using testsupport::runFailing;
using testsupport::runOk;

// The test framework builds a new fixture for each test, so each gets its own server. Faults and
// changed settings can be left behind without reaching the next test.
class DeviceControl : public ::testing::Test {
 protected:
  testsupport::TestServer sim;
};

TEST_F(DeviceControl, ArgumentChecksFailWithBadArgs) {
  // Covers options left out as well as UIDs that match no device, among them one that differs from
  // a real UID by case alone.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"set-default-output"}, "--uid is required"},
      {{"set-default-output", "--uid", "NoSuchDevice"}, "no device with uid 'NoSuchDevice'"},
      {{"set-nominal-rate", "--rate", "48000"}, "--uid is required"},
      {{"set-nominal-rate", "--uid", "USBHeadsetDevice"}, "--rate is required"},
      {{"set-nominal-rate", "--uid", "usbheadsetdevice", "--rate", "48000"},
       "no device with uid 'usbheadsetdevice'"},
      {{"get-mute"}, "--uid is required"},
      {{"get-mute", "--uid", "a/b"}, "no device with uid 'a/b'"},
      {{"set-mute", "--uid", "USBHeadsetDevice"}, "--on 0|1 and/or --volume 0..1 required"},
      {{"set-mute", "--on", "1"}, "--uid is required"},
  };
  // Compared after the whole table has run, to show that a rejected command changes nothing on the
  // server.
  const Json before = sim.state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    EXPECT_EQ(runFailing(sim, c.args, 2), badArgsPayload(c.message));
  }
  EXPECT_EQ(sim.state(), before);
}

TEST_F(DeviceControl, SetDefaultOutputReportsWhatTheSystemNowHas) {
  const auto hdmi = deviceID(sim, "HDMIDisplayDevice");
  // The two IDs have different sources: "requested" is the device found by UID, the other is the
  // default read back after the change. They agree here because the change took effect.
  EXPECT_EQ(runOk(sim, {"set-default-output", "--uid", "HDMIDisplayDevice"}),
            Json({{"defaultOutputDeviceID", hdmi}, {"requested", hdmi}}));
  EXPECT_EQ(sim.state()["defaultOutput"], hdmi);
}

TEST_F(DeviceControl, SetDefaultOutputFailureNamesItsOp) {
  const auto before = sim.state()["defaultOutput"];
  // Fails the write alone, on object 1, which holds the default output. The status has to reach
  // the payload both as a number and as its four characters.
  fault(sim, {"--call", "set", "--status", "nope", "--selector", "dOut", "--object", "1"});
  const Json error = runFailing(sim, {"set-default-output", "--uid", "HDMIDisplayDevice"}, 4);
  EXPECT_EQ(error, Json({{"code", "osstatus"},
                         {"op", "set_default_output"},
                         {"osstatus", 1852797029},
                         {"message", "set_default_output failed: 'nope' (1852797029)"}}));
  EXPECT_EQ(sim.state()["defaultOutput"], before);
}

// The write has succeeded by the time the read fails, so the command still exits as a success and
// gives 0 for the default it could not read.
TEST_F(DeviceControl, SetDefaultOutputWithUnreadableResultReportsZero) {
  const auto hdmi = deviceID(sim, "HDMIDisplayDevice");
  fault(sim, {"--call", "get", "--status", "stop", "--selector", "dOut", "--object", "1"});
  EXPECT_EQ(runOk(sim, {"set-default-output", "--uid", "HDMIDisplayDevice"}),
            Json({{"defaultOutputDeviceID", 0}, {"requested", hdmi}}));
}

// The headset starts at 44100, so 48000 in the result and in the state is a real change.
TEST_F(DeviceControl, SetNominalRateReadsTheRateBack) {
  const auto headset = deviceID(sim, "USBHeadsetDevice");
  const Json result = runOk(sim, {"set-nominal-rate", "--uid", "USBHeadsetDevice", "--rate", "48000"});
  EXPECT_EQ(result, Json({{"deviceID", headset}, {"requested", 48000.0}, {"nominalRate", 48000.0}}));
  EXPECT_EQ(deviceState(sim, "USBHeadsetDevice")["rate"], 48000);
}

TEST_F(DeviceControl, SetNominalRateFailuresNameTheStepThatFailed) {
  const std::string headset = std::to_string(deviceID(sim, "USBHeadsetDevice"));
  // Good for one use, so the second run below gets past the write and meets the fault set for the
  // read.
  fault(sim,
        {"--call", "set", "--status", "who?", "--selector", "nsrt", "--object", headset, "--times", "1"});
  Json error = runFailing(sim, {"set-nominal-rate", "--uid", "USBHeadsetDevice", "--rate", "48000"}, 4);
  EXPECT_EQ(error["op"], "set_nominal_rate");
  EXPECT_EQ(error["osstatus"], 2003332927);
  // The write itself was refused, so the old rate stands.
  EXPECT_EQ(deviceState(sim, "USBHeadsetDevice")["rate"], 44100);

  fault(sim,
        {"--call", "get", "--status", "!obj", "--selector", "nsrt", "--object", headset, "--times", "1"});
  error = runFailing(sim, {"set-nominal-rate", "--uid", "USBHeadsetDevice", "--rate", "48000"}, 4);
  // The single failing read is the one after the write: the rate is already 48000, though the
  // command ends in an error. A caller must not take exit code 4 to mean that nothing changed.
  EXPECT_EQ(error["op"], "get_property");
  EXPECT_EQ(error["message"], "get_property failed: '!obj' (560947818)");
  EXPECT_EQ(deviceState(sim, "USBHeadsetDevice")["rate"], 48000)
      << "the rate was set before the read-back failed";
}

// Rates the device does not offer fail as the platform refuses them ('nope',
// status 4) and leave its rate (0, negative and NaN never pass the parser).
TEST_F(DeviceControl, SetNominalRateTakesOnlyARateTheDeviceOffers) {
  const auto headset = deviceID(sim, "USBHeadsetDevice");
  const Json nope = {{"code", "osstatus"},
                     {"op", "set_nominal_rate"},
                     {"osstatus", 1852797029},
                     {"message", "set_nominal_rate failed: 'nope' (1852797029)"}};
  // The rates are positive and finite, so they pass the parser and are refused by the device: the
  // smallest positive double, an ordinary number that is not on offer, and one close to the
  // largest double.
  const struct {
    const char* rate;
    int exitCode;
    Json error;
  } cases[] = {
      {"4.9e-324", 4, nope},
      {"12345", 4, nope},
      {"1e308", 4, nope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(runFailing(sim, {"set-nominal-rate", "--uid", "USBHeadsetDevice", "--rate", c.rate}, c.exitCode),
              c.error);
    // Checked after each attempt, since a rate that was taken and then reported as an error would
    // otherwise go unnoticed.
    EXPECT_EQ(deviceState(sim, "USBHeadsetDevice")["rate"], 44100);
  }
  // A rate on offer still works after the refusals, so those were about the values and not about
  // the device.
  EXPECT_EQ(runOk(sim, {"set-nominal-rate", "--uid", "USBHeadsetDevice", "--rate", "96000"}),
            Json({{"deviceID", headset}, {"requested", 96000}, {"nominalRate", 96000}}));
}

TEST_F(DeviceControl, GetMuteDescribesEachKindOfControl) {
  const Json state = sim.state();
  // Compares the whole answer with the server's state for each device. As that would also pass if
  // both sides were wrong in the same way, fixed values for three devices follow.
  for (const auto& device : state["devices"]) {
    SCOPED_TRACE(device["uid"].get<std::string>());
    EXPECT_EQ(runOk(sim, {"get-mute", "--uid", device["uid"]}), Json({{"deviceID", device["id"]},
                                                                      {"uid", device["uid"]},
                                                                      {"name", device["name"]},
                                                                      {"mute", device["mute"]},
                                                                      {"volume", device["volume"]}}));
  }

  const Json speakers = runOk(sim, {"get-mute", "--uid", "BuiltInSpeakerDevice"});
  // The speakers have one main mute on element 0, the headset has volume on channels 1 and 2 and
  // no mute, and the display has neither. A missing kind of control is an empty array, not an
  // absent key.
  EXPECT_EQ(speakers["mute"], Json::array({{{"element", 0}, {"settable", true}, {"on", false}}}));
  EXPECT_EQ(speakers["volume"].size(), 1U);
  const Json headset = runOk(sim, {"get-mute", "--uid", "USBHeadsetDevice"});
  EXPECT_EQ(headset["mute"], Json::array());
  // Stops the test if the size is wrong, because the next lines index both entries.
  ASSERT_EQ(headset["volume"].size(), 2U);
  EXPECT_EQ(headset["volume"][0]["element"], 1);
  EXPECT_EQ(headset["volume"][1]["element"], 2);
  const Json hdmi = runOk(sim, {"get-mute", "--uid", "HDMIDisplayDevice"});
  EXPECT_EQ(hdmi["mute"], Json::array());
  EXPECT_EQ(hdmi["volume"], Json::array());
}

// Four reads fail for one device and the command still succeeds. A control that exists keeps its
// entry even when its value is unreadable; just the unreadable part is left out.
TEST_F(DeviceControl, GetMuteLeavesOutWhatCannotBeRead) {
  const std::string speakers = std::to_string(deviceID(sim, "BuiltInSpeakerDevice"));
  fault(sim, {"--call", "get", "--status", "!obj", "--selector", "mute", "--object", speakers});
  fault(sim, {"--call", "get", "--status", "!obj", "--selector", "volm", "--object", speakers});
  fault(sim, {"--call", "settable", "--status", "!obj", "--selector", "volm", "--object", speakers});
  fault(sim, {"--call", "get_string", "--no-string", "--selector", "lnam", "--object", speakers});
  const Json dict = runOk(sim, {"get-mute", "--uid", "BuiltInSpeakerDevice"});
  EXPECT_FALSE(dict.contains("name"));
  // The mute's settable query has no fault, so it stays true while "on" is gone.
  EXPECT_EQ(dict["mute"], Json::array({{{"element", 0}, {"settable", true}}}));
  // Both volume queries fail, with different results: the value disappears, but settable is given
  // as false. A false here can therefore also mean that the question went unanswered.
  EXPECT_EQ(dict["volume"], Json::array({{{"element", 0}, {"settable", false}}}));
}

}  // namespace
