/*
 * Checks taps and the aggregate devices that record them. A tap takes its rate from the default
 * output device and its channel count from its description, and an aggregate refers to taps by
 * UID, so a change in one object shows up in others. The tests make objects through the fixture's
 * helpers, change or destroy something, then read formats, channel counts and queued notifications
 * to follow the effect.
 */
#include "default_machine.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using namespace simtest;
using nlohmann::json;

// Adds short ways to make and read taps and aggregates. The helpers check their own calls, so a
// failure inside them also fails the test that used them.
class Taps : public DefaultMachine {
 protected:
  // An empty process list makes the tap exclusive, while a list with entries makes it cover just
  // those. The UUID is fixed so tests can compare it as text; two taps made in one test therefore
  // share it.
  AudioObjectID makeTap(bool mono = false, std::vector<AudioObjectID> processes = {}) {
    hal::TapDescription d;
    d.name = "T";
    d.uuid = *hal::Uuid::parse("6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913");
    d.mono = mono;
    d.exclusive = processes.empty();
    d.processes = std::move(processes);
    AudioObjectID tap = 0;
    EXPECT_EQ(machine.createTap(d, tap), 0);
    return tap;
  }

  AudioStreamBasicDescription format(AudioObjectID tap) {
    return read<AudioStreamBasicDescription>(tap, kAudioTapPropertyFormat);
  }

  std::string tapUID(AudioObjectID tap) {
    std::optional<std::string> uid;
    EXPECT_EQ(machine.getString(tap, {kAudioTapPropertyUID, kGlobal, 0}, uid), 0);
    return uid.value_or("");
  }

  // Returns the status so that callers can expect failures, and checks that a nonzero ID comes
  // back exactly when the status is 0.
  OSStatus aggregate(const json& description, AudioObjectID* out = nullptr) {
    AudioObjectID id = 0;
    const OSStatus status = machine.createAggregate(description, id);
    if (out != nullptr) *out = id;
    EXPECT_EQ(status == 0, id != 0);
    return status;
  }
};

TEST_F(Taps, ATapReportsItsUUIDAndTheDefaultOutputRateAsFloatStereoOrMono) {
  const auto stereo = makeTap();
  EXPECT_EQ(tapUID(stereo), "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913");
  const auto f = format(stereo);
  EXPECT_EQ(f.mSampleRate, 48000.0);
  EXPECT_EQ(f.mChannelsPerFrame, 2U);
  EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(f.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
  // Two channels of 32-bit floats take 2 * 4 = 8 bytes per frame.
  EXPECT_EQ(f.mBytesPerFrame, 8U);
  EXPECT_EQ(f.mBitsPerChannel, 32U);
  EXPECT_EQ(format(makeTap(true)).mChannelsPerFrame, 1U);
  bool settable = false;
  ASSERT_EQ(machine.isSettable(stereo, {kAudioTapPropertyDescription, kGlobal, 0}, settable), 0);
  EXPECT_TRUE(settable);
}

TEST_F(Taps, TheFormatFollowsTheDefaultOutputDeviceAndNotifies) {
  const auto tap = makeTap();
  const auto listener = listen(tap, kAudioTapPropertyFormat);
  ASSERT_EQ(machine.setDefaultDevice(kAudioHardwarePropertyDefaultOutputDevice, device("USBHeadsetDevice")),
            0);
  EXPECT_EQ(format(tap).mSampleRate, 44100.0);
  ASSERT_EQ(machine.setNominalRate(device("USBHeadsetDevice"), 96000), 0);
  EXPECT_EQ(format(tap).mSampleRate, 96000.0);
  // A device that is not the default output leaves the format alone.
  ASSERT_EQ(machine.setNominalRate(device("HDMIDisplayDevice"), 32000), 0);
  // The new default and its new rate give one call each. The change on the HDMI device adds none,
  // so there are two and not three.
  EXPECT_EQ(fired(), (std::vector<std::uint32_t>{listener, listener}));
}

TEST_F(Taps, DescriptionsValidateAndKeepTheTapsIdentity) {
  const auto process = machine.addProcess({321, "", true, true});
  const auto tap = makeTap(false, {process});
  const auto listener = listen(tap, kAudioTapPropertyDescription);
  std::optional<hal::TapDescription> d;
  ASSERT_EQ(machine.getTapDescription(tap, d), 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->processes, std::vector<AudioObjectID>{process});

  hal::TapDescription changed = *d;
  changed.muteBehavior = hal::TapMuteBehavior::mutedWhenTapped;
  changed.mono = true;
  // A new UUID is sent on purpose: the write succeeds, but the tap keeps the one it was created
  // with.
  changed.uuid = hal::Uuid::random();
  ASSERT_EQ(machine.setTapDescription(tap, changed), 0);
  ASSERT_EQ(machine.getTapDescription(tap, d), 0);
  EXPECT_EQ(d->muteBehavior, hal::TapMuteBehavior::mutedWhenTapped);
  EXPECT_EQ(d->uuid.text(), "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913");
  EXPECT_EQ(tapUID(tap), "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913");
  EXPECT_EQ(format(tap).mChannelsPerFrame, 1U);
  // One write that changes several fields gives a single notification for the description.
  EXPECT_EQ(fired(), std::vector<std::uint32_t>{listener});

  // One unknown process is enough to refuse the whole list, even though the other is valid. The
  // next case names an object that exists but is a device, with the same result.
  changed.processes = {process, 4242};
  EXPECT_EQ(machine.setTapDescription(tap, changed), kAudioHardwareBadObjectError);
  changed.processes = {device("HDMIDisplayDevice")};
  EXPECT_EQ(machine.setTapDescription(tap, changed), kAudioHardwareBadObjectError);
  // The target exists but is not a tap, so it lacks the property. An ID that names nothing gives
  // the bad-object error instead.
  EXPECT_EQ(machine.setTapDescription(device("HDMIDisplayDevice"), *d), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(machine.getTapDescription(4242, d), kAudioHardwareBadObjectError);
  ASSERT_EQ(machine.getTapDescription(tap, d), 0);
  EXPECT_EQ(d->processes, std::vector<AudioObjectID>{process}) << "a refused write changes nothing";

  // A process that has gone may still be named: a description read back
  // after it left can be written again.
  ASSERT_TRUE(machine.removeObject(process));
  d->muteBehavior = hal::TapMuteBehavior::muted;
  EXPECT_EQ(machine.setTapDescription(tap, *d), 0);
}

TEST_F(Taps, AggregateDictionariesAreCheckedAsThePlatformDoes) {
  const auto tap = makeTap(true);
  const std::string uid = tapUID(tap);
  // The JSON library turns a braced list of key and value pairs into an object, so the extra
  // braces around the tap entry are what make "taps" an array holding one object.
  const json good = {{"name", "Tavrin System Audio"},
                     {"uid", "com.tavrinapp.systemaudio.aggregate"},
                     {"private", 0},
                     {"taps", {{{"uid", uid}, {"drift", 0}}}}};
  struct Case {
    const char* what;
    json description;
    OSStatus status;
  };
  // Both helpers alter a copy, so each case differs from the good dictionary in one key only.
  auto without = [&](const char* key) {
    json d = good;
    d.erase(key);
    return d;
  };
  auto with = [&](const char* key, json value) {
    json d = good;
    d[key] = std::move(value);
    return d;
  };
  const Case cases[] = {
      {"complete", good, 0},
      {"duplicate uid", good, 0},
      {"with autostart", with("tapautostart", 1), 0},
      {"without taps", without("taps"), 0},
      {"no name", without("name"), kAudioHardwareUnspecifiedError},
      {"no uid", without("uid"), kAudioHardwareUnspecifiedError},
      {"numeric uid", with("uid", 7), kAudioHardwareUnspecifiedError},
      {"empty uid", with("uid", ""), kAudioHardwareUnspecifiedError},
      {"name as list", with("name", json::array()), kAudioHardwareUnspecifiedError},
      {"private as text", with("private", "no"), kAudioHardwareUnspecifiedError},
      {"taps as object", with("taps", json::object()), kAudioHardwareUnspecifiedError},
      {"tap without uid", with("taps", {{{"drift", 0}}}), kAudioHardwareUnspecifiedError},
      {"unknown tap", with("taps", {{{"uid", "0000"}, {"drift", 0}}}), kAudioHardwareBadObjectError},
      {"not a dictionary", json::array(), kAudioHardwareUnspecifiedError},
  };
  for (const auto& c : cases) EXPECT_EQ(aggregate(c.description), c.status) << c.what;
  // Four cases are accepted, all with the same UID, and each makes its own device: a UID need not
  // be unique. The refused ones leave nothing behind.
  EXPECT_EQ(machine.devicesWithUID("com.tavrinapp.systemaudio.aggregate").size(), 4U);
}

TEST_F(Taps, AnAggregateRecordsItsTapsChannelsAndDiesCleanly) {
  const auto tap = makeTap();
  AudioObjectID device = 0;
  ASSERT_EQ(aggregate({{"name", "Mic"}, {"uid", "mic"}, {"private", 1}, {"taps", {{{"uid", tapUID(tap)}}}}},
                      &device),
            0);
  // The stereo tap supplies two input channels, and the aggregate has no output of its own.
  EXPECT_EQ(channels(device, kInput), 2U);
  EXPECT_EQ(channels(device, kOutput), 0U);
  EXPECT_EQ(read<double>(device, kAudioDevicePropertyNominalSampleRate), 48000.0);
  EXPECT_EQ(read<std::uint32_t>(device, kAudioDevicePropertyDeviceIsRunningSomewhere), 0U);
  EXPECT_EQ(machine.state()["devices"].back()["aggregate"]["uid"], "mic");

  // Removing the tap empties the aggregate's input.
  const auto streams = listen(device, kAudioDevicePropertyStreamConfiguration);
  ASSERT_EQ(machine.destroyTap(tap), 0);
  // The aggregate outlives its tap and falls from 2 input channels to 0, with one notification for
  // its stream configuration.
  EXPECT_EQ(channels(device, kInput), 0U);
  EXPECT_EQ(fired(), std::vector<std::uint32_t>{streams});
  EXPECT_EQ(machine.destroyTap(tap), kAudioHardwareBadObjectError);

  // The local variable hides the fixture's helper of the same name, hence the explicit this. A
  // plain device exists but is no aggregate, so the error differs from the one for an unknown ID.
  EXPECT_EQ(machine.destroyAggregate(this->device("HDMIDisplayDevice")), kAudioHardwareBadDeviceError);
  EXPECT_EQ(machine.destroyAggregate(4242), kAudioHardwareBadObjectError);
  const auto alive = listen(device, kAudioDevicePropertyDeviceIsAlive);
  const auto list = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(machine.destroyAggregate(device), 0);
  EXPECT_EQ(fired(), (std::vector<std::uint32_t>{alive, list}));
  EXPECT_TRUE(machine.devicesWithUID("mic").empty());
}

TEST_F(Taps, ATapWithoutAUUIDGetsOne) {
  hal::TapDescription d;
  AudioObjectID tap = 0;
  ASSERT_EQ(machine.createTap(d, tap), 0);
  // The description was left with its default UUID, so the machine has to supply one that parses
  // and differs from that default.
  EXPECT_TRUE(hal::Uuid::parse(tapUID(tap)));
  EXPECT_NE(tapUID(tap), hal::Uuid{}.text());
}

}  // namespace
