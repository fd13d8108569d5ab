/*
 * Checks what the simulated machine answers when properties are read, written, sized or queried.
 * Values travel as raw bytes, packed with bytesOf and unpacked with valueOf, while strings go
 * through getString alone. The tests start from the preset devices, compare statuses with the
 * platform's error codes, and read values back after a write to see what was really stored. They
 * also cover object IDs, lookup of processes by PID, and the sample rates a device accepts.
 */
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "default_machine.h"
#include "server/model/ctl_verbs.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using namespace simtest;

TEST_F(DefaultMachine, HasTheFourDevicesWithTheirDefaultsChannelsAndRates) {
  std::string list;
  ASSERT_EQ(machine.get(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices, kGlobal, 0}, {}, 64, list),
            0);
  // The caller offers 64 bytes but gets only what exists: four IDs of 4 bytes each.
  ASSERT_EQ(list.size(), 16U);
  struct Expected {
    const char* uid;
    const char* name;
    std::uint32_t in, out;
    double rate;
  };
  // The order matters, as the loop pairs each row with the device at the same place in the list.
  const Expected expected[] = {{"BuiltInSpeakerDevice", "Built-in Speakers", 0, 2, 48000},
                               {"BuiltInMicrophoneDevice", "Built-in Microphone", 1, 0, 48000},
                               {"USBHeadsetDevice", "USB Headset", 1, 2, 44100},
                               {"HDMIDisplayDevice", "HDMI Display", 0, 2, 48000}};
  for (std::size_t i = 0; i < 4; ++i) {
    // Cuts one ID out of the packed list: entry 2, for example, is bytes 8 to 11.
    const auto id = audio_server::valueOf<AudioObjectID>(list.substr(4 * i, 4));
    std::optional<std::string> uid, name;
    ASSERT_EQ(machine.getString(id, {kAudioDevicePropertyDeviceUID, kGlobal, 0}, uid), 0);
    ASSERT_EQ(machine.getString(id, {kAudioObjectPropertyName, kGlobal, 0}, name), 0);
    EXPECT_EQ(uid, expected[i].uid);
    EXPECT_EQ(name, expected[i].name);
    EXPECT_EQ(channels(id, kInput), expected[i].in) << expected[i].uid;
    EXPECT_EQ(channels(id, kOutput), expected[i].out) << expected[i].uid;
    EXPECT_EQ(read<double>(id, kAudioDevicePropertyNominalSampleRate), expected[i].rate);
    EXPECT_EQ(read<std::uint32_t>(id, kAudioDevicePropertyDeviceIsAlive), 1U);
  }
  EXPECT_EQ(read<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice),
            device("BuiltInSpeakerDevice"));
  EXPECT_EQ(read<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice),
            device("BuiltInMicrophoneDevice"));
}

TEST_F(DefaultMachine, ControlsSitOnTheMainElementOrOnChannels) {
  const auto speakers = device("BuiltInSpeakerDevice");
  const auto headset = device("USBHeadsetDevice");
  const auto hdmi = device("HDMIDisplayDevice");
  // One row per address, always in the output scope. The flag serves three checks at once: whether
  // the property exists, which status isSettable returns and whether it reports the property as
  // settable.
  struct Case {
    AudioObjectID device;
    std::uint32_t selector, element;
    bool has;
  };
  const Case cases[] = {
      {speakers, kAudioDevicePropertyMute, 0, true},
      {speakers, kAudioDevicePropertyVolumeScalar, 0, true},
      {speakers, kAudioDevicePropertyMute, 1, false},
      {headset, kAudioDevicePropertyMute, 0, false},
      {headset, kAudioDevicePropertyVolumeScalar, 0, false},
      {headset, kAudioDevicePropertyVolumeScalar, 1, true},
      {headset, kAudioDevicePropertyVolumeScalar, 2, true},
      {headset, kAudioDevicePropertyVolumeScalar, 3, false},
      {hdmi, kAudioDevicePropertyMute, 0, false},
      {hdmi, kAudioDevicePropertyVolumeScalar, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine.has(c.device, {c.selector, kOutput, c.element}), c.has) << c.device << "/" << c.element;
    // Starts as false, so for an absent control the last check also shows that a failed query does
    // not turn it to true.
    bool settable = false;
    const OSStatus status = machine.isSettable(c.device, {c.selector, kOutput, c.element}, settable);
    EXPECT_EQ(status, c.has ? 0 : kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(settable, c.has);
  }
  // Controls live in the output scope only.
  EXPECT_FALSE(machine.has(speakers, {kAudioDevicePropertyMute, kGlobal, 0}));
  // Global properties answer any scope.
  EXPECT_TRUE(machine.has(speakers, {kAudioDevicePropertyNominalSampleRate, kOutput, 0}));

  // Any number other than zero switches mute on, and it is stored as 1: the write of 7 reads back
  // as 1.
  const std::uint32_t on = 7;
  ASSERT_EQ(machine.set(speakers, {kAudioDevicePropertyMute, kOutput, 0}, audio_server::bytesOf(on)), 0);
  EXPECT_EQ(read<std::uint32_t>(speakers, kAudioDevicePropertyMute, kOutput), 1U);
  // A volume above the top of the range is accepted and read back as 1.0 instead of being refused.
  // The other channel is read too, since each channel keeps its own volume.
  ASSERT_EQ(machine.set(headset, {kAudioDevicePropertyVolumeScalar, kOutput, 2}, audio_server::bytesOf(1.5F)), 0);
  EXPECT_EQ(read<float>(headset, kAudioDevicePropertyVolumeScalar, kOutput, 2), 1.0F);
  EXPECT_EQ(read<float>(headset, kAudioDevicePropertyVolumeScalar, kOutput, 1), 1.0F);
  ASSERT_EQ(machine.set(headset, {kAudioDevicePropertyVolumeScalar, kOutput, 1}, audio_server::bytesOf(0.25F)), 0);
  EXPECT_EQ(read<float>(headset, kAudioDevicePropertyVolumeScalar, kOutput, 1), 0.25F);
}

// Pairs each kind of bad call with its error code, so that callers can tell a missing object from
// a missing property, a wrong size or a forbidden write.
TEST_F(DefaultMachine, ErrorsNameWhatIsWrong) {
  const auto speakers = device("BuiltInSpeakerDevice");
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kGlobal, 0};
  std::string out;
  EXPECT_EQ(machine.get(4242, rate, {}, 8, out), kAudioHardwareBadObjectError);
  EXPECT_EQ(machine.get(speakers, {kAudioTapPropertyFormat, kGlobal, 0}, {}, 40, out),
            kAudioHardwareUnknownPropertyError);
  // The rate is a double and needs 8 bytes. A single value is not cut to fit 4 bytes, unlike the
  // lists, which shrink to whole entries.
  EXPECT_EQ(machine.get(speakers, rate, {}, 4, out), kAudioHardwareBadPropertySizeError);
  // Both this property and the UID exist but are read-only, so writing them is an illegal
  // operation and not an unknown property.
  EXPECT_EQ(machine.set(speakers, {kAudioDevicePropertyDeviceIsAlive, kGlobal, 0}, audio_server::bytesOf(0U)),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(machine.set(speakers, {kAudioDevicePropertyDeviceUID, kGlobal, 0}, "x"),
            kAudioHardwareIllegalOperationError);
  // A float literal packs into 4 bytes where 8 are needed, so the size is refused. The next line
  // has the right size but a rate that no device offers, and gets a different error.
  EXPECT_EQ(machine.set(speakers, rate, audio_server::bytesOf(44100.0F)), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(machine.set(speakers, rate, audio_server::bytesOf(-1.0)), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(machine.set(4242, rate, audio_server::bytesOf(44100.0)), kAudioHardwareBadObjectError);
  // A default output device needs output streams and life.
  const AudioObjectPropertyAddress defaultOut{kAudioHardwarePropertyDefaultOutputDevice, kGlobal, 0};
  // The microphone is a live device but has 0 output channels. ID 0 names no device at all, yet
  // gets the same bad-device error, because the fault lies in the value and not in the object
  // written to.
  EXPECT_EQ(
      machine.set(kAudioObjectSystemObject, defaultOut, audio_server::bytesOf(device("BuiltInMicrophoneDevice"))),
      kAudioHardwareBadDeviceError);
  EXPECT_EQ(machine.set(kAudioObjectSystemObject, defaultOut, audio_server::bytesOf(AudioObjectID{0})),
            kAudioHardwareBadDeviceError);
  // Strings are read as strings only.
  EXPECT_EQ(machine.get(speakers, {kAudioDevicePropertyDeviceUID, kGlobal, 0}, {}, 8, out),
            kAudioHardwareUnsupportedOperationError);
  // The failed read must clear the old text, so a caller that skips the status cannot mistake it
  // for an answer.
  std::optional<std::string> text = "stale";
  EXPECT_EQ(machine.getString(speakers, rate, text), kAudioHardwareUnsupportedOperationError);
  EXPECT_FALSE(text);
  EXPECT_FALSE(machine.has(4242, rate));
}

TEST_F(DefaultMachine, ListsShrinkToTheRoomGivenInWholeEntries) {
  std::string out;
  // Room for 11 bytes holds two whole IDs of 4 bytes, so 8 come back; the 3 bytes left over are
  // not filled with part of a third.
  ASSERT_EQ(machine.get(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices, kGlobal, 0}, {}, 11, out),
            0);
  EXPECT_EQ(out.size(), 8U);
  std::uint32_t size = 0;
  ASSERT_EQ(
      machine.getSize(kAudioObjectSystemObject, {kAudioHardwarePropertyProcessObjectList, kGlobal, 0}, size),
      0);
  // With no processes the list is empty, which is a success with size 0 and not an error.
  EXPECT_EQ(size, 0U);
}

TEST_F(DefaultMachine, TranslatesPIDsThroughTheQualifier) {
  const auto process = machine.addProcess({777, "com.example.player", true, true});
  ASSERT_NE(process, 0U);
  // ID 0 signals the refusal, as no process object gets that ID.
  EXPECT_EQ(machine.addProcess({777, "", true, false}), 0U) << "one process object per PID";
  const AudioObjectPropertyAddress id2p{kAudioHardwarePropertyTranslatePIDToProcessObject, kGlobal, 0};
  std::string out;
  ASSERT_EQ(machine.get(kAudioObjectSystemObject, id2p, audio_server::bytesOf(std::int32_t{777}), 4, out), 0);
  EXPECT_EQ(audio_server::valueOf<AudioObjectID>(out), process);
  // An unknown PID is not an error: the call succeeds and hands back object 0, so callers have to
  // check the value as well as the status.
  ASSERT_EQ(machine.get(kAudioObjectSystemObject, id2p, audio_server::bytesOf(std::int32_t{778}), 4, out), 0);
  EXPECT_EQ(audio_server::valueOf<AudioObjectID>(out), 0U);
  // Without a qualifier there is no PID to look up, and the call fails on size instead of
  // returning object 0.
  EXPECT_EQ(machine.get(kAudioObjectSystemObject, id2p, {}, 4, out), kAudioHardwareBadPropertySizeError);

  EXPECT_EQ(read<std::int32_t>(process, kAudioProcessPropertyPID), 777);
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunning), 1U);
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningOutput), 1U);
  std::optional<std::string> bundle;
  ASSERT_EQ(machine.getString(process, {kAudioProcessPropertyBundleID, kGlobal, 0}, bundle), 0);
  EXPECT_EQ(bundle, "com.example.player");
}

// A client may hold an ID long after its object has gone, so a new object must not turn up under
// it. Devices and processes draw from one rising sequence.
TEST_F(DefaultMachine, ObjectIDsAreNeverReused) {
  const auto first = machine.addDevice(audio_server::DeviceParams{"Extra", "Extra", {}, {2}});
  ASSERT_TRUE(machine.removeObject(first));
  std::string out;
  EXPECT_EQ(machine.get(first, {kAudioDevicePropertyDeviceIsAlive, kGlobal, 0}, {}, 4, out),
            kAudioHardwareBadObjectError);
  // The same UID is used again, and the device still gets a new, higher ID.
  const auto second = machine.addDevice(audio_server::DeviceParams{"Extra", "Extra", {}, {2}});
  const auto process = machine.addProcess({10, "", true, false});
  EXPECT_GT(second, first);
  EXPECT_GT(process, second);
  EXPECT_TRUE(machine.removeObject(process));
  // Removing the process freed its PID, so it can be added again, under a higher ID than before.
  EXPECT_GT(machine.addProcess({10, "", true, false}), process);
}

// A device takes the rates it offers ('nsr#') and refuses any other with
// 'nope', leaving its rate as it was: a denormal rate once left a device that
// recorded nothing.
TEST_F(DefaultMachine, ADeviceTakesOnlyTheRatesItOffers) {
  const auto headset = device("USBHeadsetDevice");
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kGlobal, 0};
  const struct {
    double rate;
    OSStatus status;
  } cases[] = {
      {48000, 0},
      {96000, 0},
      {8000, 0},
      {192000, 0},
      {44100, 0},
      {12345, kAudioHardwareIllegalOperationError},
      {44100.5, kAudioHardwareIllegalOperationError},
      {768000, kAudioHardwareIllegalOperationError},
      {std::numeric_limits<double>::denorm_min(), kAudioHardwareIllegalOperationError},
      {0, kAudioHardwareIllegalOperationError},
      {-48000, kAudioHardwareIllegalOperationError},
      {std::numeric_limits<double>::quiet_NaN(), kAudioHardwareIllegalOperationError},
      {std::numeric_limits<double>::infinity(), kAudioHardwareIllegalOperationError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // Read before each write to tell a refused rate from a stored one. The last accepted row sets
    // 44100, so each refused row after it must still read 44100.
    const double was = read<double>(headset, kAudioDevicePropertyNominalSampleRate);
    EXPECT_EQ(machine.set(headset, rate, audio_server::bytesOf(c.rate)), c.status);
    // The rate in the row is compared only when it was accepted. That keeps NaN, which equals
    // nothing, out of the comparison.
    EXPECT_EQ(read<double>(headset, kAudioDevicePropertyNominalSampleRate), c.status == 0 ? c.rate : was);
  }
  EXPECT_THROW(audio_server::runCtlVerb(machine, {{"verb", "set-rate"}, {"uid", "USBHeadsetDevice"}, {"rate", 12345}}),
               audio_server::CtlError)
      << "an outside change is held to the same rates";

  // What it offers, as the platform lists it: single rates, its own among them.
  audio_server::DeviceParams odd;
  // A device built with an unusual rate must still offer it, or it could not return to the rate it
  // started with.
  odd.uid = "odd";
  odd.name = "odd";
  odd.rate = 12345;
  const auto oddDevice = machine.addDevice(odd);
  std::uint32_t size = 0;
  const AudioObjectPropertyAddress available{kAudioDevicePropertyAvailableNominalSampleRates, kGlobal, 0};
  // Asks for the size first and passes it as the room for the read, so the list cannot be cut
  // short however many rates there are.
  ASSERT_EQ(machine.getSize(oddDevice, available, size), 0);
  std::string bytes;
  ASSERT_EQ(machine.get(oddDevice, available, {}, size, bytes), 0);
  ASSERT_EQ(bytes.size() % sizeof(AudioValueRange), 0U);
  std::vector<double> offered;
  for (std::size_t at = 0; at < bytes.size(); at += sizeof(AudioValueRange)) {
    const auto range = audio_server::valueOf<AudioValueRange>(bytes.substr(at, sizeof(AudioValueRange)));
    // Each entry is a range whose two ends are equal, so it stands for one rate and not for
    // everything between two rates.
    EXPECT_EQ(range.mMinimum, range.mMaximum);
    offered.push_back(range.mMinimum);
  }
  // The device's own 12345 has to be placed in order among the usual rates, ahead of 44100, and
  // not simply added at the end.
  EXPECT_TRUE(std::is_sorted(offered.begin(), offered.end()));
  for (const double r : {12345.0, 44100.0, 48000.0}) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), r), offered.end()) << r;
  }
  // Moving away first makes the next write a real change back to 12345, not a repeat of the
  // current rate.
  EXPECT_EQ(machine.set(oddDevice, rate, audio_server::bytesOf(48000.0)), 0);
  EXPECT_EQ(machine.set(oddDevice, rate, audio_server::bytesOf(12345.0)), 0) << "back to its own rate";
  EXPECT_EQ(machine.set(headset, rate, audio_server::bytesOf(12345.0)), kAudioHardwareIllegalOperationError)
      << "which is its own only";
}

}  // namespace
