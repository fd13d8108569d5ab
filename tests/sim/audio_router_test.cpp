/*
 * Drives the audio router by hand on a simulated machine, with no real clock: a test starts
 * streams, supplies a player's period and ticks a device to move it on. A tick of the speakers
 * mixes what was supplied and feeds the taps; a later tick of an aggregate hands its taps' audio
 * to the recorders, so the order is supply, speakers, aggregate. Router and machine share their
 * state: streams show up as processes and running flags on the machine, and removing a device
 * there ends its streams.
 */
#include "sim/model/audio_router.h"

#include "default_machine.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using namespace simtest;
using sim::StreamKind;

// The machine comes from the base class and so exists before the router that refers to it.
// Failures in the helpers are EXPECTs, which mark the test as failed but let it go on.
class Routing : public DefaultMachine {
 protected:
  Routing() { speakers = device("BuiltInSpeakerDevice"); }

  // Device 0 stands for the default output, here the speakers. The owner groups streams so that
  // removeOwner can end them together, while the pid decides which audio process a player belongs
  // to; recorders in these tests mostly pass 0.
  sim::StreamID start(StreamKind kind, AudioObjectID on, pid_t pid = 100, sim::Owner owner = 1) {
    sim::StreamID id = 0;
    sim::StreamFormat format;
    EXPECT_EQ(router.startStream(owner, kind, on, pid, id, format), 0);
    return id;
  }

  // One period of a constant stereo value from the player.
  void supply(sim::StreamID player, float left, float right) {
    // Interleaved left and right for as many frames as the speakers take in one period; supply is
    // given the number of samples, twice the frames.
    std::vector<float> period;
    for (std::uint32_t f = 0; f < router.periodFrames(speakers); ++f)
      period.insert(period.end(), {left, right});
    router.supply(player, period.data(), period.size());
  }

  AudioObjectID makeTap(bool mono, hal::TapMuteBehavior mute, std::vector<AudioObjectID> processes = {}) {
    hal::TapDescription d;
    d.uuid = hal::Uuid::random();
    d.mono = mono;
    // An exclusive tap lists the processes it leaves out, so with an empty list it covers all of
    // them; otherwise it covers just those listed. This has to be read before processes is moved
    // from.
    d.exclusive = processes.empty();
    d.processes = std::move(processes);
    d.muteBehavior = mute;
    AudioObjectID tap = 0;
    EXPECT_EQ(machine.createTap(d, tap), 0);
    return tap;
  }

  AudioObjectID wrap(AudioObjectID tap) {
    std::optional<std::string> uid;
    // An aggregate refers to its taps by uid, not by object ID, so the tap's uid is looked up
    // first.
    machine.getString(tap, {kAudioTapPropertyUID, kGlobal, 0}, uid);
    AudioObjectID aggregate = 0;
    // The aggregate's uid is the same on each call, so the tests destroy one aggregate before they
    // wrap the next tap.
    EXPECT_EQ(machine.createAggregate({{"name", "A"}, {"uid", "a"}, {"taps", {{{"uid", *uid}}}}}, aggregate),
              0);
    return aggregate;
  }

  // The first frame a stream received in this period's output.
  static std::vector<float> firstFrame(const sim::PeriodOutput& out, sim::StreamID stream,
                                       std::uint32_t channels) {
    // A stream that received nothing gives an empty vector, which differs from a frame of silence,
    // so a test that expects zeros still fails if no audio was delivered.
    for (const auto& [id, samples] : out.recorded) {
      if (id == stream) return {samples.begin(), samples.begin() + channels};
    }
    return {};
  }

  sim::AudioRouter router{machine};
  AudioObjectID speakers = 0;
};

TEST_F(Routing, APlayerBecomesAnAudioProcessWhileItPlays) {
  // No process has this pid yet, so the router has to make one for the player.
  const auto player = start(StreamKind::play, 0, 4321);
  const AudioObjectID process = machine.processWithPID(4321);
  ASSERT_NE(process, 0U);
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningOutput), 1U);
  EXPECT_EQ(read<std::uint32_t>(speakers, kAudioDevicePropertyDeviceIsRunningSomewhere), 1U);
  EXPECT_EQ(router.activeDevices(), std::vector<AudioObjectID>{speakers});

  const auto out = router.tick(speakers);
  // The tick names the players it wants the next audio from.
  EXPECT_EQ(out.wantAudio, std::vector<sim::StreamID>{player});
  router.stopStream(player);
  EXPECT_EQ(machine.processWithPID(4321), 0U) << "made for playing, gone with it";
  EXPECT_EQ(read<std::uint32_t>(speakers, kAudioDevicePropertyDeviceIsRunningSomewhere), 0U);
  EXPECT_TRUE(router.activeDevices().empty()) << "no clock for an idle device";
}

TEST_F(Routing, AKnownProcessIsKeptAndOnlyLosesItsOutputFlag) {
  // This process was there before the stream, so it must outlast it, unlike one the router made
  // itself.
  const auto process = machine.addProcess({55, "com.x", true, false});
  const auto player = start(StreamKind::play, 0, 55);
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningOutput), 1U);
  // Ends the player by its owner, the default 1 of start(), as an alternative to stopStream.
  router.removeOwner(1);
  EXPECT_EQ(machine.processWithPID(55), process);
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningOutput), 0U);
  EXPECT_FALSE(router.ownerOf(player));
}

TEST_F(Routing, TapsMixDownTheProcessesTheyCoverIntoTheirAggregates) {
  const auto player = start(StreamKind::play, 0, 100);
  const auto process = machine.processWithPID(100);
  const auto other = machine.addProcess({200, "", true, false});
  struct Case {
    const char* what;
    bool mono;
    std::vector<AudioObjectID> processes;  // empty: every process
    std::vector<float> expected;
  };
  // The mono case averages the channels: (0.25 + 0.75) / 2 = 0.5. A tap on a process that plays
  // nothing still delivers a frame, of silence.
  const Case cases[] = {
      {"stereo, every process", false, {}, {0.25F, 0.75F}},
      {"mono, every process", true, {}, {0.5F}},
      {"only this process", false, {process}, {0.25F, 0.75F}},
      {"only another process", false, {other}, {0.0F, 0.0F}},
  };
  for (const auto& c : cases) {
    const auto aggregate = wrap(makeTap(c.mono, hal::TapMuteBehavior::unmuted, c.processes));
    const auto recorder = start(StreamKind::record, aggregate, 0, 2);
    EXPECT_EQ(read<std::uint32_t>(aggregate, kAudioDevicePropertyDeviceIsRunningSomewhere), 1U);
    supply(player, 0.25F, 0.75F);
    // The speakers' tick takes the player's period into the tap; without it the aggregate's tick
    // would have nothing of this period to hand out.
    router.tick(speakers);
    const auto out = router.tick(aggregate);
    EXPECT_EQ(firstFrame(out, recorder, c.mono ? 1 : 2), c.expected) << c.what;
    router.stopStream(recorder);
    EXPECT_EQ(machine.destroyAggregate(aggregate), 0);
  }
}

TEST_F(Routing, MuteBehaviourDecidesWhatTheSpeakersStillPlay) {
  struct Case {
    hal::TapMuteBehavior mute;
    bool recording;
    float heard;
  };
  // A muted tap silences the speakers whether or not anyone records; mutedWhenTapped does so only
  // while a recorder runs on the tap's aggregate.
  const Case cases[] = {
      {hal::TapMuteBehavior::unmuted, true, 0.5F},
      {hal::TapMuteBehavior::muted, false, 0.0F},
      {hal::TapMuteBehavior::muted, true, 0.0F},
      {hal::TapMuteBehavior::mutedWhenTapped, false, 0.5F},
      {hal::TapMuteBehavior::mutedWhenTapped, true, 0.0F},
  };
  for (const auto& c : cases) {
    const auto tap = makeTap(false, c.mute);
    const auto aggregate = wrap(tap);
    const auto player = start(StreamKind::play, 0, 100);
    // Recording from the speakers gives what they still play after muting, which is how the test
    // hears them.
    const auto loopback = start(StreamKind::record, speakers, 0, 3);
    std::optional<sim::StreamID> recorder;
    if (c.recording) recorder = start(StreamKind::record, aggregate, 0, 2);
    supply(player, 0.5F, 0.5F);
    // This one tick yields the loopback's audio and also feeds the tap for the aggregate's tick
    // below.
    const auto out = router.tick(speakers);
    EXPECT_EQ(firstFrame(out, loopback, 2), (std::vector<float>{c.heard, c.heard}))
        << static_cast<int>(c.mute) << " recording " << c.recording;
    if (recorder) {
      EXPECT_EQ(firstFrame(router.tick(aggregate), *recorder, 2), (std::vector<float>{0.5F, 0.5F}))
          << "the tap hears it whatever the speakers do";
    }
    // Owner 1 is the player, 2 the recorder and 3 the loopback. Owner 2 has no stream in the cases
    // without recording, which removeOwner accepts.
    router.removeOwner(1);
    router.removeOwner(2);
    router.removeOwner(3);
    machine.destroyAggregate(aggregate);
    // A muted tap left behind covers all processes and would silence the next case, such as
    // mutedWhenTapped without a recorder, which expects 0.5.
    machine.destroyTap(tap);
  }
}

TEST_F(Routing, StreamsNeedALiveDeviceWithChannelsAndEndWithIt) {
  sim::StreamID id = 0;
  sim::StreamFormat format;
  // No object has this ID, which is a different error from a device that exists but cannot play,
  // like the microphone and the dead display below.
  EXPECT_EQ(router.startStream(1, StreamKind::play, 4242, 1, id, format), kAudioHardwareBadObjectError);
  EXPECT_EQ(router.startStream(1, StreamKind::play, device("BuiltInMicrophoneDevice"), 1, id, format),
            kAudioHardwareBadDeviceError);
  machine.setAlive(device("HDMIDisplayDevice"), false);
  EXPECT_EQ(router.startStream(1, StreamKind::play, device("HDMIDisplayDevice"), 1, id, format),
            kAudioHardwareBadDeviceError);

  const auto headset = device("USBHeadsetDevice");
  ASSERT_EQ(router.startStream(1, StreamKind::record, headset, 1, id, format), 0);
  EXPECT_EQ(format.sampleRate, 44100.0);
  // One period is 10 ms at the device's own rate: 44100 / 100 = 441 frames.
  EXPECT_EQ(format.periodFrames, 441U);
  machine.removeObject(headset);
  // A tick for a device that is gone is allowed and gives an empty result; the stream has ended
  // with it, without a call to stopStream.
  EXPECT_TRUE(router.tick(headset).recorded.empty());
  EXPECT_FALSE(router.ownerOf(id));
  EXPECT_TRUE(router.activeDevices().empty());
}

}  // namespace
