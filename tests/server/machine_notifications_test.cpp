/*
 * Checks which listeners the simulated machine calls after a change, and in what order. Tests
 * register through listen, change the machine, then compare the ids returned by fired(), which
 * also empties the queue, so each comparison covers only what happened since the last one.
 */
#include "default_machine.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using namespace simtest;
using Ids = std::vector<std::uint32_t>;

TEST_F(DefaultMachine, ChangesCallTheListenersOfThatObjectAndSelectorOnly) {
  const auto speakers = device("BuiltInSpeakerDevice");
  const auto hdmi = device("HDMIDisplayDevice");
  const auto rate = listen(speakers, kAudioDevicePropertyNominalSampleRate);
  // The third argument is the client that owns the listener. Two listeners on one address are both
  // called, in the order they were added.
  const auto rateAgain = listen(speakers, kAudioDevicePropertyNominalSampleRate, 2);
  const auto otherRate = listen(hdmi, kAudioDevicePropertyNominalSampleRate);
  const auto mute = listen(speakers, kAudioDevicePropertyMute);

  ASSERT_EQ(machine.set(speakers, {kAudioDevicePropertyNominalSampleRate, kGlobal, 0}, audio_server::bytesOf(44100.0)),
            0);
  EXPECT_EQ(fired(), (Ids{rate, rateAgain}));
  // Writing the value it already has changes nothing.
  ASSERT_EQ(machine.set(speakers, {kAudioDevicePropertyNominalSampleRate, kGlobal, 0}, audio_server::bytesOf(44100.0)),
            0);
  EXPECT_EQ(fired(), Ids{});
  ASSERT_EQ(machine.set(speakers, {kAudioDevicePropertyMute, kOutput, 0}, audio_server::bytesOf(1U)), 0);
  EXPECT_EQ(fired(), Ids{mute});
  // A direct notify queues a call without any value having changed, and reaches only the listener
  // on that device.
  machine.notify(hdmi, kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(fired(), Ids{otherRate});

  // A departed client's listeners are gone, with what was queued for them.
  machine.notify(speakers, kAudioDevicePropertyNominalSampleRate);
  // Both rate listeners were queued by the notify above. Removing client 2 before the queue is
  // read leaves just the first.
  machine.removeListeners(2);
  EXPECT_EQ(fired(), Ids{rate});
}

TEST_F(DefaultMachine, RemovingADeviceGoesNotAliveThenLeavesTheListAndMovesTheDefault) {
  const auto speakers = device("BuiltInSpeakerDevice");
  const auto alive = listen(speakers, kAudioDevicePropertyDeviceIsAlive);
  const auto list = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  const auto defaultOut = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);

  ASSERT_TRUE(machine.removeObject(speakers));
  // The order is part of the contract: a client hears that the device died before the list
  // shrinks, and about the new default last.
  EXPECT_EQ(fired(), (Ids{alive, list, defaultOut}));
  EXPECT_EQ(machine.devices().size(), 3U);
  // The next live device with output streams takes over.
  EXPECT_EQ(machine.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice), device("USBHeadsetDevice"));
  std::string out;
  EXPECT_EQ(machine.get(speakers, {kAudioDevicePropertyDeviceIsAlive, kGlobal, 0}, {}, 4, out),
            kAudioHardwareBadObjectError);
}

TEST_F(DefaultMachine, ListChangesNotifyTheSystemObject) {
  const auto processes = listen(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  const auto taps = listen(kAudioObjectSystemObject, kAudioHardwarePropertyTapList);
  const auto process = machine.addProcess({99, "", true, false});
  hal::TapDescription description;
  description.uuid = hal::Uuid::random();
  AudioObjectID tap = 0;
  ASSERT_EQ(machine.createTap(description, tap), 0);
  ASSERT_EQ(machine.destroyTap(tap), 0);
  ASSERT_TRUE(machine.removeObject(process));
  // Adding the process, creating the tap, destroying it and removing the process give one call
  // each, in that order.
  EXPECT_EQ(fired(), (Ids{processes, taps, taps, processes}));
}

TEST_F(DefaultMachine, ListenersNeedALiveObject) {
  // Starts at a value other than 0 to show that a failed registration overwrites the id with 0.
  std::uint32_t id = 99;
  EXPECT_EQ(machine.addListener(4242, {kAudioDevicePropertyDeviceIsAlive, kGlobal, 0}, 1, id),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(id, 0U);
  const auto first = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  const auto second = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  EXPECT_NE(first, second);
}

}  // namespace
