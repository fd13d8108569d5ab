/*
 * Looks up devices and aggregates by UID, process objects by pid and a device's running state,
 * against an audio system inside the test process. The tests set the scene with control commands,
 * add a fault where a call has to fail, and compare the answer with IDs taken from the system
 * itself. Two kinds of failure are kept apart: trouble with one device makes it drop out or read
 * as unknown, while a failed device list or pid translation is raised as an error.
 */
#include "coreaudio/lookup.h"

#include "support/audio_state.h"
#include "support/expect_helper_error.h"
#include "support/in_process.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using testsupport::deviceID;
using testsupport::expectOsStatus;
using testsupport::fault;

using Lookup = testsupport::InProcessTest;

// The near misses differ by case, a trailing space, a missing ending or being empty, so a match
// that folds, trims or compares prefixes fails here. No match is an empty list or no value, not an
// error.
TEST_F(Lookup, FindsADeviceByItsExactUid) {
  const AudioObjectID headset = deviceID(sim, "USBHeadsetDevice");
  EXPECT_EQ(tavrin::findDevices("USBHeadsetDevice"), std::vector<AudioObjectID>{headset});
  EXPECT_EQ(tavrin::findDevice("USBHeadsetDevice"), headset);
  for (const char* other : {"usbheadsetdevice", "USBHeadsetDevice ", "USBHeadset", "", "NoSuchDevice"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(tavrin::findDevices(other).empty());
    EXPECT_FALSE(tavrin::findDevice(other).has_value());
  }
}

TEST_F(Lookup, EveryDeviceSharingAUidComesBackInListOrder) {
  const auto first = sim.ctl({"add-device", "--uid", "SharedUidDevice", "--name", "One", "--out", "2"});
  const auto second = sim.ctl({"add-device", "--uid", "SharedUidDevice", "--name", "Two", "--out", "2"});
  // Kept in the order of adding, so the comparison below checks order as well as membership. The
  // single lookup must then give the first of them.
  const std::vector<AudioObjectID> both{first["deviceID"].get<AudioObjectID>(),
                                        second["deviceID"].get<AudioObjectID>()};
  EXPECT_EQ(tavrin::findDevices("SharedUidDevice"), both);
  EXPECT_EQ(tavrin::findDevice("SharedUidDevice"), both[0]);

  // A device whose UID cannot be read is passed over; the rest are still examined.
  for (const std::vector<std::string>& answer :
       {std::vector<std::string>{"--status", "!obj"}, {"--no-string"}}) {
    SCOPED_TRACE(answer[0]);
    // The fault is tied to the first device's ID, which leaves the UID of the second readable.
    std::vector<std::string> args{"--call", "get_string", "--selector",
                                  "uid",    "--object",   std::to_string(both[0])};
    args.insert(args.end(), answer.begin(), answer.end());
    fault(sim, args);
    EXPECT_EQ(tavrin::findDevices("SharedUidDevice"), std::vector<AudioObjectID>{both[1]});
    EXPECT_EQ(tavrin::findDevice("SharedUidDevice"), both[1]);
    EXPECT_EQ(tavrin::findDevice("HDMIDisplayDevice"), deviceID(sim, "HDMIDisplayDevice"));
    // The fault has no limit on its uses, so it must go before the next round; otherwise the
    // failing status could hide how a missing string is handled.
    sim.ctl({"clear-faults"});
  }
}

// Another device carrying an aggregate's UID (another client's node of that name) is no aggregate.
TEST_F(Lookup, OnlyAggregatesAreFoundAsAggregates) {
  const auto other = sim.ctl({"add-device", "--uid", "SharedAggregateUid", "--name", "Other", "--in", "2"});
  EXPECT_TRUE(tavrin::findAggregates("SharedAggregateUid").empty());
  EXPECT_FALSE(tavrin::findAggregate("SharedAggregateUid").has_value());
  const auto aggregate = sim.ctl({"add-aggregate", "--uid", "SharedAggregateUid", "--name", "Ours"});
  const auto ours = aggregate["deviceID"].get<AudioObjectID>();
  // The plain lookup sees both devices, so the single result below comes from the aggregate filter
  // and not from a device missing in the list.
  EXPECT_EQ(tavrin::findDevices("SharedAggregateUid").size(), 2U);
  EXPECT_EQ(tavrin::findAggregates("SharedAggregateUid"), std::vector<AudioObjectID>{ours});
  EXPECT_EQ(tavrin::findAggregate("SharedAggregateUid"), ours);
  EXPECT_NE(other["deviceID"].get<AudioObjectID>(), ours);
  // An aggregate whose transport type cannot be read cannot be told from another device.
  fault(sim, {"--call", "get", "--status", "!obj", "--selector", "tran", "--object", std::to_string(ours)});
  EXPECT_TRUE(tavrin::findAggregates("SharedAggregateUid").empty());
}

// Without the list, "not found" would be a false answer, so the failure of the size query comes
// out as an error and not as an empty result.
TEST_F(Lookup, AFailingDeviceListIsRaised) {
  fault(sim,
        {"--call", "get_size", "--status", "stop", "--selector", "dev#", "--object", "1", "--times", "1"});
  expectOsStatus([] { tavrin::findDevice("USBHeadsetDevice"); }, "get_property", fourccStatus("stop"));
}

// Zero stands for a pid without a process object, whether it was never added or has been removed;
// it is not an error.
TEST_F(Lookup, ProcessObjectTranslatesAPid) {
  const auto added = sim.ctl({"add-process", "--pid", "424242", "--bundle", "com.example.player"});
  EXPECT_EQ(tavrin::processObject(424242), added["objectID"].get<AudioObjectID>());
  EXPECT_EQ(tavrin::processObject(424243), 0U);
  sim.ctl({"remove-process", "--pid", "424242"});
  EXPECT_EQ(tavrin::processObject(424242), 0U);
}

TEST_F(Lookup, ProcessObjectRaisesTranslatePidWhenTheCallFails) {
  fault(sim, {"--call", "translate_pid", "--status", "who?", "--times", "1"});
  expectOsStatus([] { tavrin::processObject(1234); }, "translate_pid", fourccStatus("who?"));
}

TEST_F(Lookup, RunningSomewhereTellsFalseFromUnknown) {
  const AudioObjectID hdmi = deviceID(sim, "HDMIDisplayDevice");
  EXPECT_EQ(tavrin::runningSomewhere(hdmi), std::optional<bool>(false));
  sim.ctl({"set-running", "--uid", "HDMIDisplayDevice", "--running", "1"});
  EXPECT_EQ(tavrin::runningSomewhere(hdmi), std::optional<bool>(true));
  // Set back to not running before the fault, so an empty answer below cannot be mistaken for the
  // last true state.
  sim.ctl({"set-running", "--uid", "HDMIDisplayDevice", "--running", "0"});
  fault(sim, {"--call", "get", "--status", "!obj", "--selector", "gone", "--object", std::to_string(hdmi)});
  EXPECT_EQ(tavrin::runningSomewhere(hdmi), std::nullopt);
}

}  // namespace
