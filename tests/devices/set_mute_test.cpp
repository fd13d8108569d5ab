/*
 * Runs set-mute on devices with a mute control, with volume controls only, with fixed controls and
 * with none, and reads the outcome back through get-mute. The cases pin down the choice of method:
 * a settable mute control comes first, a settable volume stands in for it, and otherwise the
 * method is "none". Error cases separate refused arguments, which exit with 2 and change nothing,
 * from failed writes, which exit with 4 and keep what was already written. Devices keep their
 * settings between the cases of one test, so a case calls startAudible before it acts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "support/audio_state.h"
#include "support/error_payloads.h"
#include "support/helper_runs.h"

namespace {

using testsupport::badArgsPayload;
using testsupport::deviceID;
using testsupport::fault;
using testsupport::Json;
using testsupport::runFailing;
using testsupport::runOk;

class SetMute : public ::testing::Test {
 protected:
  testsupport::TestServer sim;

  Json getMute(const std::string& uid) { return runOk(sim, {"get-mute", "--uid", uid}); }

  // Unmuted where a mute control exists, volume 0.6 where a volume control exists.
  void startAudible(const std::string& uid) {
    // An assertion that fails in here ends only this function; the calling test goes on with the
    // failure recorded.
    const Json dict = getMute(uid);
    if (dict["mute"].empty() && dict["volume"].empty()) return;
    // The volume is always given along with --on 0, because a device that mutes through its volume
    // refuses --on 0 alone.
    runOk(sim, {"set-mute", "--uid", uid, "--on", "0", "--volume", "0.6"});
    const Json now = getMute(uid);
    for (const auto& m : now["mute"]) ASSERT_EQ(m["on"], false);
    for (const auto& v : now["volume"]) ASSERT_EQ(v["scalar"], 0.6);
  }
};

// "method" tells how the on or off request was carried out, so a run with only --volume reports
// "none" even though the volume changes.
TEST_F(SetMute, MethodTableOnEachKindOfDevice) {
  const struct {
    const char* uid;
    std::vector<std::string> args;
    const char* method;
    // False when the volume is merely the means of muting: the headset's --on 1 brings it to 0.0
    // and still reports false, even with --volume 0 given.
    bool volumeApplied;
    std::optional<bool> muteAfter;      // every mute element
    std::optional<double> volumeAfter;  // every volume element
  } cases[] = {
      {"BuiltInSpeakerDevice", {"--on", "1"}, "mute", false, true, 0.6},
      {"BuiltInSpeakerDevice", {"--on", "1", "--volume", "0.5"}, "mute", true, true, 0.5},
      {"BuiltInSpeakerDevice", {"--on", "0"}, "mute", false, false, 0.6},
      {"BuiltInSpeakerDevice", {"--volume", "0.2"}, "none", true, false, 0.2},
      {"USBHeadsetDevice", {"--on", "1"}, "volume_scalar", false, std::nullopt, 0.0},
      {"USBHeadsetDevice", {"--on", "1", "--volume", "0"}, "volume_scalar", false, std::nullopt, 0.0},
      {"USBHeadsetDevice", {"--on", "0", "--volume", "0.3"}, "volume_scalar", true, std::nullopt, 0.3},
      {"USBHeadsetDevice", {"--volume", "0.2"}, "none", true, std::nullopt, 0.2},
      {"HDMIDisplayDevice", {"--on", "1"}, "none", false, std::nullopt, std::nullopt},
      {"HDMIDisplayDevice", {"--on", "0", "--volume", "0.5"}, "none", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"set-mute", "--uid", c.uid};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string label;
    for (const auto& a : args) label += a + " ";
    SCOPED_TRACE(label);
    // Without this reset a row would start from the settings left by the row before. The speakers'
    // --volume 0.2 row, for instance, follows one that ended at 0.6 and unmuted, but the row after
    // --on 1 would start muted.
    startAudible(c.uid);

    const Json result = runOk(sim, args);
    EXPECT_EQ(result["method"], c.method);
    EXPECT_EQ(result["volumeApplied"], c.volumeApplied);
    const auto on = std::find(c.args.begin(), c.args.end(), "--on");
    if (on != c.args.end()) {
      EXPECT_EQ(result["on"], *(on + 1) == "1");
    } else {
      EXPECT_FALSE(result.contains("on"));
    }
    const auto volume = std::find(c.args.begin(), c.args.end(), "--volume");
    if (volume != c.args.end()) {
      EXPECT_EQ(result["volume"], std::stod(*(volume + 1)));
    } else {
      EXPECT_FALSE(result.contains("volume"));
    }

    const Json after = getMute(c.uid);
    // The reply's own account of the device must match a separate reading made afterwards.
    EXPECT_EQ(result["after"], after);
    for (const auto& m : after["mute"]) EXPECT_EQ(m["on"], *c.muteAfter);
    for (const auto& v : after["volume"]) EXPECT_EQ(v["scalar"], *c.volumeAfter);
    // An empty optional in the table claims that the device has no such control at all.
    if (!c.muteAfter) {
      EXPECT_TRUE(after["mute"].empty());
    }
    if (!c.volumeAfter) {
      EXPECT_TRUE(after["volume"].empty());
    }
  }
}

// Fixed controls are listed but never written, and asking for a change is not an error. Even --on
// 0 without a volume is accepted here, although the headset refuses it, because there is no
// settable volume to fall back on.
TEST_F(SetMute, ControlsThatCannotBeSetAreLeftAlone) {
  sim.ctl({"add-device", "--uid", "FixedVolumeDevice", "--out", "2", "--mute", "main", "--mute-settable", "0",
           "--volume", "channels", "--volume-settable", "0"});
  const Json before = getMute("FixedVolumeDevice");
  ASSERT_EQ(before["mute"].size(), 1U);
  ASSERT_EQ(before["volume"].size(), 2U);
  // The first list names its type so that the element type of the whole braced list can be
  // deduced; the others convert to it.
  for (const auto& args :
       {std::vector<std::string>{"--on", "1", "--volume", "0.5"}, {"--on", "0"}, {"--volume", "0"}}) {
    std::vector<std::string> command{"set-mute", "--uid", "FixedVolumeDevice"};
    command.insert(command.end(), args.begin(), args.end());
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Json result = runOk(sim, command);
    EXPECT_EQ(result["method"], "none");
    EXPECT_EQ(result["volumeApplied"], false);
    EXPECT_EQ(result["after"], before);
  }
}

// Where volume stands in for mute, --on 1 with 0.5 contradicts itself, and --on 0 alone does not
// say which volume to return to. Both must be refused before anything is written, which the last
// comparison checks.
TEST_F(SetMute, VolumeFallbackRefusesWhatWouldLeaveTheDeviceAudible) {
  startAudible("USBHeadsetDevice");
  const Json before = getMute("USBHeadsetDevice");
  EXPECT_EQ(runFailing(sim, {"set-mute", "--uid", "USBHeadsetDevice", "--on", "1", "--volume", "0.5"}, 2),
            badArgsPayload("no mute control: --on 1 with --volume > 0 would unsilence the device"));
  EXPECT_EQ(runFailing(sim, {"set-mute", "--uid", "USBHeadsetDevice", "--on", "0"}, 2),
            badArgsPayload("volume-scalar fallback: --on 0 needs --volume"));
  EXPECT_EQ(getMute("USBHeadsetDevice"), before);
}

TEST_F(SetMute, AMuteControlThatCannotBeSetFallsBackToTheVolume) {
  startAudible("BuiltInSpeakerDevice");
  fault(sim, {"--call", "settable", "--status", "!obj", "--selector", "mute", "--object",
              std::to_string(deviceID(sim, "BuiltInSpeakerDevice"))});
  // Read after the fault is set, because the entries carry a "settable" value that the fault can
  // affect. Both readings are then made under the same conditions.
  const Json before = getMute("BuiltInSpeakerDevice");
  EXPECT_EQ(runFailing(sim, {"set-mute", "--uid", "BuiltInSpeakerDevice", "--on", "1", "--volume", "0.4"},
                       2)["message"],
            "no mute control: --on 1 with --volume > 0 would unsilence the device");
  EXPECT_EQ(getMute("BuiltInSpeakerDevice"), before);

  const Json result = runOk(sim, {"set-mute", "--uid", "BuiltInSpeakerDevice", "--on", "1"});
  EXPECT_EQ(result["method"], "volume_scalar");
  EXPECT_EQ(result["after"]["volume"][0]["scalar"], 0.0);
  // The mute control keeps its old value; the silence comes from the volume alone.
  EXPECT_EQ(result["after"]["mute"][0]["on"], false);
}

TEST_F(SetMute, AFailedWriteStopsAtTheFirstElement) {
  startAudible("USBHeadsetDevice");
  startAudible("BuiltInSpeakerDevice");
  const Json headsetBefore = getMute("USBHeadsetDevice");
  const Json speakersBefore = getMute("BuiltInSpeakerDevice");

  // The fault is used up by one write. Had the helper gone on to the next element, that write
  // would have succeeded and shown up as a change from headsetBefore.
  fault(sim, {"--call", "set", "--status", "nope", "--selector", "volm", "--times", "1"});
  Json error = runFailing(sim, {"set-mute", "--uid", "USBHeadsetDevice", "--volume", "0.1"}, 4);
  EXPECT_EQ(error["op"], "set_volume");
  EXPECT_EQ(error["code"], "osstatus") << "a refused property write is not a permission error";
  EXPECT_EQ(getMute("USBHeadsetDevice"), headsetBefore);

  fault(sim, {"--call", "set", "--status", "!obj", "--selector", "mute", "--times", "1"});
  // Only the mute write fails here, so a volume still at its old value shows that mute is written
  // first and that its failure stops the command.
  error = runFailing(sim, {"set-mute", "--uid", "BuiltInSpeakerDevice", "--on", "1", "--volume", "0.1"}, 4);
  EXPECT_EQ(error["op"], "set_mute");
  EXPECT_EQ(getMute("BuiltInSpeakerDevice"), speakersBefore)
      << "the volume is not applied after a failed mute";
}

// The fault hits element 2 only. Element 1 is written before it and must keep the new value, so a
// failed command can leave the channels different from each other.
TEST_F(SetMute, AWriteFailingOnALaterElementKeepsTheEarlierOnesChanged) {
  sim.ctl({"add-device", "--uid", "ChannelMuteDevice", "--out", "2", "--mute", "channels"});
  const struct {
    const char* uid;
    std::vector<std::string> args;
    const char* selector;
    const char* op;
    const char* key;
    Json first;  // element 1 afterwards
  } cases[] = {
      {"USBHeadsetDevice", {"--on", "1"}, "volm", "set_volume", "scalar", 0.0},
      {"USBHeadsetDevice", {"--on", "0", "--volume", "0.3"}, "volm", "set_volume", "scalar", 0.3},
      {"ChannelMuteDevice", {"--on", "1"}, "mute", "set_mute", "on", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> command{"set-mute", "--uid", c.uid};
    command.insert(command.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(std::string(c.uid) + " " + c.args[1]);
    startAudible(c.uid);
    const Json before = getMute(c.uid);
    // Set only after startAudible, whose own write to element 2 would otherwise fail.
    fault(sim, {"--call", "set", "--status", "nope", "--selector", c.selector, "--scope", "outp", "--element",
                "2", "--object", std::to_string(deviceID(sim, c.uid))});

    // 'nope' is 0x6E6F7065 as a big-endian integer, which is 1852797029.
    EXPECT_EQ(runFailing(sim, command, 4),
              Json({{"code", "osstatus"},
                    {"op", c.op},
                    {"osstatus", 1852797029},
                    {"message", std::string(c.op) + " failed: 'nope' (1852797029)"}}));

    // The next case may use the same device, and its startAudible needs working writes.
    sim.ctl({"clear-faults"});
    const Json after = getMute(c.uid);
    const char* list = std::string(c.selector) == "mute" ? "mute" : "volume";
    ASSERT_EQ(after[list].size(), 2U);
    // These devices have controls on the channels and none on the main element, so index 0 is
    // element 1 and index 1 is element 2.
    EXPECT_EQ(after[list][0][c.key], c.first) << "nothing is rolled back";
    EXPECT_EQ(after[list][1], before[list][1]);
  }
}

// With "both" the device has controls on elements 0, 1 and 2, yet get-mute lists only element 0
// and set-mute writes only there.
TEST_F(SetMute, AControlOnTheMainElementAnswersForTheChannelsToo) {
  sim.ctl({"add-device", "--uid", "EveryElementDevice", "--out", "2", "--mute", "both", "--volume", "both"});
  const Json listed = getMute("EveryElementDevice");
  EXPECT_EQ(listed["mute"], Json::array({{{"element", 0}, {"settable", true}, {"on", false}}}));
  EXPECT_EQ(listed["volume"], Json::array({{{"element", 0}, {"settable", true}, {"scalar", 1.0}}}));

  const Json result =
      runOk(sim, {"set-mute", "--uid", "EveryElementDevice", "--on", "1", "--volume", "0.25"});
  EXPECT_EQ(result["method"], "mute");
  // get-mute leaves the channel elements out, so the server's own state is needed to see that they
  // were not touched: volumes end as 0.25, 1.0 and 1.0.
  const Json state = testsupport::deviceState(sim, "EveryElementDevice");
  ASSERT_EQ(state["mute"].size(), 3U);
  ASSERT_EQ(state["volume"].size(), 3U);
  for (std::size_t element = 0; element < 3; ++element) {
    SCOPED_TRACE(element);
    EXPECT_EQ(state["mute"][element]["element"], element);
    EXPECT_EQ(state["mute"][element]["on"], element == 0) << "only the main element is written";
    EXPECT_EQ(state["volume"][element]["scalar"], element == 0 ? 0.25 : 1.0);
  }
}

}  // namespace
