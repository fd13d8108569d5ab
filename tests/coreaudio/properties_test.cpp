/*
 * Exercises the typed property reads and writes, and the queries built on them, against the
 * in-process audio system. Expected values come from that system's own state or from devices added
 * with known settings, and faults aimed at a call and selector make single steps fail. The basic
 * reads and writes raise an error that carries an operation name and status. The queries for
 * settability, channel count and default device answer false or 0 instead, so their callers cannot
 * tell a failure from a real false or zero.
 */
#include "coreaudio/properties.h"

#include "app/constants.h"
#include "support/audio_state.h"
#include "support/expect_helper_error.h"
#include "support/in_process.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using tavrin::HelperError;
using testsupport::deviceID;
using testsupport::expectOsStatus;
using testsupport::fault;

// The four characters are packed into one number, first character highest: "who?" is 0x77686F3F,
// or 2003332927. The two statuses differ so that a test can tell which fault it met.
constexpr std::int32_t kWho = fourccStatus("who?");
constexpr std::int32_t kNope = fourccStatus("nope");

// Takes the IDs from the system's state and not through the code under test, in the order the
// state lists them.
std::vector<AudioObjectID> stateDeviceIds() {
  std::vector<AudioObjectID> ids;
  const auto state = testsupport::inProcess().state();
  for (const auto& device : state["devices"]) ids.push_back(device["id"].get<AudioObjectID>());
  return ids;
}

using ObjectList = testsupport::InProcessTest;

TEST_F(ObjectList, ReadsTheDeviceListInItsOrder) {
  EXPECT_EQ(tavrin::getObjectList(tavrin::systemObject, kAudioHardwarePropertyDevices), stateDeviceIds());
}

// A list read takes two calls, first the size and then the data. In the second round the size call
// succeeds and the data call fails, yet both rounds must raise the same operation name.
TEST_F(ObjectList, EitherFailingCallRaisesGetPropertyWithItsStatus) {
  for (const char* call : {"get_size", "get"}) {
    SCOPED_TRACE(call);
    // Limited to one use, so the size fault of the first round is spent before the second round
    // needs that call to work.
    fault(sim, {"--call", call, "--status", "who?", "--selector", "dev#", "--object", "1", "--times", "1"});
    expectOsStatus([] { tavrin::getObjectList(tavrin::systemObject, kAudioHardwarePropertyDevices); },
                   "get_property", kWho);
  }
}

TEST_F(ObjectList, AnEmptyListIsAnsweredWithoutReadingTheData) {
  // The test proves nothing if a process is present, so it stops here in that case.
  ASSERT_TRUE(sim.state()["processes"].empty());
  // A data read would fail; an empty list must not get that far.
  fault(sim, {"--call", "get", "--status", "who?", "--selector", "prs#", "--object", "1"});
  EXPECT_TRUE(tavrin::getObjectList(tavrin::systemObject, kAudioHardwarePropertyProcessObjectList).empty());
}

// The size call still promises the full list, but the data call delivers 8 bytes. At 4 bytes an ID
// that makes two IDs; entries beyond them would be zeros that name no device.
TEST_F(ObjectList, AListThatShrankComesBackShorterNeverPadded) {
  const auto all = stateDeviceIds();
  // With fewer than three devices, 8 bytes would not cut the list short, and the slice of two
  // below could run past its end.
  ASSERT_GE(all.size(), 3U);
  fault(sim, {"--call", "get", "--short", "8", "--selector", "dev#", "--object", "1", "--times", "1"});
  const auto ids = tavrin::getObjectList(tavrin::systemObject, kAudioHardwarePropertyDevices);
  EXPECT_EQ(ids, std::vector<AudioObjectID>(all.begin(), all.begin() + 2));
}

using Strings = testsupport::InProcessTest;

// The operation name is an optional last argument that ends up in the error, so a caller can say
// which of its reads failed.
TEST_F(Strings, ReadsTheTextAndRaisesWithTheCallersOp) {
  const AudioObjectID speakers = deviceID(sim, "BuiltInSpeakerDevice");
  EXPECT_EQ(tavrin::getString(speakers, kAudioDevicePropertyDeviceUID), "BuiltInSpeakerDevice");
  EXPECT_EQ(tavrin::getString(speakers, kAudioObjectPropertyName), "Built-in Speakers");

  fault(sim, {"--call", "get_string", "--status", "nope", "--selector", "lnam", "--times", "1"});
  expectOsStatus([&] { tavrin::getString(speakers, kAudioObjectPropertyName, "read_name"); }, "read_name",
                 kNope);
}

// A call can report success and still hand over no string. That is raised too, with the status
// left at 0, so an error's status is not proof that the call itself failed.
TEST_F(Strings, SuccessWithoutAStringRaisesStatusZero) {
  const AudioObjectID speakers = deviceID(sim, "BuiltInSpeakerDevice");
  fault(sim,
        {"--call", "get_string", "--no-string", "--selector", "uid", "--object", std::to_string(speakers)});
  try {
    tavrin::getString(speakers, kAudioDevicePropertyDeviceUID);
    ADD_FAILURE() << "no error raised";
  } catch (const HelperError& error) {
    EXPECT_EQ(error.kind(), HelperError::Kind::osStatus);
    EXPECT_EQ(error.status(), 0);
    // Zero is shown as a bare number, whereas a status made of printable characters is also shown
    // in quotes, as in 'nope' (1852797029).
    EXPECT_EQ(error.payload()["message"], "get_property failed: 0");
  }
}

using Scalars = testsupport::InProcessTest;

// The starting value passed to each read differs from the expected one, so a read that delivers
// nothing cannot pass.
TEST_F(Scalars, ReadAndWriteAtTheGivenAddress) {
  const auto added = sim.ctl({"add-device", "--uid", "ScalarRateDevice", "--out", "2", "--rate", "44100"});
  const auto device = added["deviceID"].get<AudioObjectID>();
  EXPECT_EQ(tavrin::getScalar<double>(device, kAudioDevicePropertyNominalSampleRate, 0.0), 44100.0);

  tavrin::setScalar<double>(device, kAudioDevicePropertyNominalSampleRate, 96000.0, "set_nominal_rate");
  EXPECT_EQ(tavrin::getScalar<double>(device, kAudioDevicePropertyNominalSampleRate, 0.0), 96000.0);

  const AudioObjectID speakers = deviceID(sim, "BuiltInSpeakerDevice");
  // The type argument sets how many bytes travel, so it must match the property: double for the
  // rate, float for the volume. The output scope is named here because the volume belongs to that
  // side of the device. 0.25 is exact in binary, so comparing for equality is sound.
  tavrin::setScalar<float>(speakers, kAudioDevicePropertyVolumeScalar, 0.25F, "set_volume", tavrin::outScope);
  EXPECT_EQ(tavrin::getScalar<float>(speakers, kAudioDevicePropertyVolumeScalar, 1.0F, tavrin::outScope),
            0.25F);
}

// A read without a name of its own raises "get_property"; a write raises the name it was given.
TEST_F(Scalars, FailuresRaiseTheCallersOp) {
  const AudioObjectID device = deviceID(sim, "HDMIDisplayDevice");
  fault(sim, {"--call", "get", "--status", "who?", "--selector", "nsrt", "--times", "1"});
  expectOsStatus([&] { tavrin::getScalar<double>(device, kAudioDevicePropertyNominalSampleRate, 0.0); },
                 "get_property", kWho);
  fault(sim, {"--call", "set", "--status", "nope", "--selector", "nsrt", "--times", "1"});
  expectOsStatus(
      [&] {
        tavrin::setScalar<double>(device, kAudioDevicePropertyNominalSampleRate, 44100.0, "set_nominal_rate");
      },
      "set_nominal_rate", kNope);
}

// A short read is not an error: the bytes that arrive overwrite the low part of the starting value
// and the rest stays. Here 1.0 is 0x3FF0000000000000 and its low half is already zero, so the
// result is 1.0 again.
TEST_F(Scalars, BytesNotDeliveredKeepTheInitialValue) {
  const AudioObjectID device = deviceID(sim, "HDMIDisplayDevice");
  fault(sim, {"--call", "get", "--short", "4", "--selector", "nsrt", "--times", "1"});
  // 48000.0 has zeros in its low four bytes; the high four come from the initial 1.0.
  EXPECT_EQ(tavrin::getScalar<double>(device, kAudioDevicePropertyNominalSampleRate, 1.0), 1.0);
}

using Queries = testsupport::InProcessTest;

// Element 0 is the main control and 1 and up are the channels. The answer is {0} if the main
// element has the control, else the channels that have it, else an empty list.
TEST_F(Queries, ElementsCarryingAControl) {
  // Mixes the two layouts on one device, so the answer has to depend on the selector and not just
  // on the device.
  sim.ctl(
      {"add-device", "--uid", "ChannelMuteDevice", "--out", "2", "--mute", "channels", "--volume", "main"});
  sim.ctl({"add-device", "--uid", "EveryElementDevice", "--out", "2", "--mute", "both", "--volume", "both"});
  struct Case {
    const char* uid;
    std::uint32_t selector;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"BuiltInSpeakerDevice", kAudioDevicePropertyMute, {0}},
      {"BuiltInSpeakerDevice", kAudioDevicePropertyVolumeScalar, {0}},
      {"USBHeadsetDevice", kAudioDevicePropertyVolumeScalar, {1, 2}},
      {"USBHeadsetDevice", kAudioDevicePropertyMute, {}},
      {"HDMIDisplayDevice", kAudioDevicePropertyMute, {}},
      {"HDMIDisplayDevice", kAudioDevicePropertyVolumeScalar, {}},
      {"BuiltInMicrophoneDevice", kAudioDevicePropertyVolumeScalar, {}},
      {"ChannelMuteDevice", kAudioDevicePropertyMute, {1, 2}},
      {"ChannelMuteDevice", kAudioDevicePropertyVolumeScalar, {0}},
      // The main element answers for the device; its channels are not examined.
      {"EveryElementDevice", kAudioDevicePropertyMute, {0}},
      {"EveryElementDevice", kAudioDevicePropertyVolumeScalar, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + " " + std::to_string(c.selector));
    EXPECT_EQ(tavrin::outputElements(deviceID(sim, c.uid), c.selector), c.expected);
  }
}

// The headset has no mute, and its volume sits on elements 1 and 2, so element 3 is absent. All of
// these give false without raising.
TEST_F(Queries, SettableIsFalseWhenAbsentOrWhenTheQueryFails) {
  const AudioObjectID speakers = deviceID(sim, "BuiltInSpeakerDevice");
  const AudioObjectID headset = deviceID(sim, "USBHeadsetDevice");
  EXPECT_TRUE(tavrin::outputSettable(speakers, kAudioDevicePropertyMute, 0));
  EXPECT_TRUE(tavrin::outputSettable(headset, kAudioDevicePropertyVolumeScalar, 2));
  EXPECT_FALSE(tavrin::outputSettable(headset, kAudioDevicePropertyMute, 0));
  EXPECT_FALSE(tavrin::outputSettable(headset, kAudioDevicePropertyVolumeScalar, 3));

  fault(sim, {"--call", "settable", "--status", "who?", "--selector", "mute", "--object",
              std::to_string(speakers)});
  // The property is still found under the fault, so the false that follows comes from the failed
  // query and not from a missing control.
  EXPECT_TRUE(tavrin::hasOutputProperty(speakers, kAudioDevicePropertyMute, 0));
  EXPECT_FALSE(tavrin::outputSettable(speakers, kAudioDevicePropertyMute, 0));
}

// The scope picks the side of the device: the speakers have 2 channels out and 0 in. A side
// without streams counts as 0.
TEST_F(Queries, ChannelCountSumsTheStreamsOfAScope) {
  struct Case {
    const char* uid;
    std::uint32_t scope;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"BuiltInSpeakerDevice", kAudioObjectPropertyScopeOutput, 2},
      {"BuiltInSpeakerDevice", kAudioObjectPropertyScopeInput, 0},
      {"USBHeadsetDevice", kAudioObjectPropertyScopeInput, 1},
      {"BuiltInMicrophoneDevice", kAudioObjectPropertyScopeOutput, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(tavrin::channelCount(deviceID(sim, c.uid), c.scope), c.expected);
  }
}

TEST_F(Queries, ChannelCountIsZeroWhenTheConfigurationCannotBeRead) {
  const AudioObjectID headset = deviceID(sim, "USBHeadsetDevice");
  for (const char* call : {"get_size", "get"}) {
    SCOPED_TRACE(call);
    fault(sim, {"--call", call, "--status", "!obj", "--selector", "slay", "--times", "1"});
    EXPECT_EQ(tavrin::channelCount(headset, kAudioObjectPropertyScopeOutput), 0);
  }
  // A list whose header promises a buffer the read did not deliver.
  fault(sim, {"--call", "get", "--short", "8", "--selector", "slay", "--times", "1"});
  // Eight bytes cover the buffer count and its padding but none of the buffers, so a count taken
  // from the header would lead to reading data that never arrived.
  EXPECT_EQ(tavrin::channelCount(headset, kAudioObjectPropertyScopeOutput), 0);
  // The fault is used up, and the same call now gives 2: the zeros above came from the failures,
  // not from a device without output.
  EXPECT_EQ(tavrin::channelCount(headset, kAudioObjectPropertyScopeOutput), 2);
}

TEST_F(Queries, DefaultDeviceIsZeroWhenItCannotBeRead) {
  const auto state = sim.state();
  EXPECT_EQ(tavrin::defaultDevice(kAudioHardwarePropertyDefaultOutputDevice), state["defaultOutput"]);
  EXPECT_EQ(tavrin::defaultDevice(kAudioHardwarePropertyDefaultInputDevice), state["defaultInput"]);
  // Names the input selector alone, which is why the default output can still be read while this
  // fault is in force.
  fault(sim, {"--call", "get", "--status", "stop", "--selector", "dIn", "--object", "1"});
  EXPECT_EQ(tavrin::defaultDevice(kAudioHardwarePropertyDefaultInputDevice), 0U);
  EXPECT_EQ(tavrin::defaultDevice(kAudioHardwarePropertyDefaultOutputDevice), state["defaultOutput"]);
}

// Having no default device also gives 0, the same answer as a failed read.
TEST_F(Queries, DefaultDeviceIsZeroWhenThereIsNone) {
  const auto state = sim.state();
  sim.ctl({"set-default", "--input-id", "0"});
  EXPECT_EQ(tavrin::defaultDevice(kAudioHardwarePropertyDefaultInputDevice), 0U);
  // The ID is turned back into text for the command line; the read after it shows that 0 was not a
  // lasting answer.
  sim.ctl({"set-default", "--input-id", state["defaultInput"].dump()});
  EXPECT_EQ(tavrin::defaultDevice(kAudioHardwarePropertyDefaultInputDevice), state["defaultInput"]);
}

}  // namespace
