/*
 * Runs the audio router by hand against a simulated machine and checks what reaches players,
 * recorders, taps and listeners. Time moves only as the tests call it: a player's period is
 * supplied, a tick of the speakers plays it and passes it to the taps, and a tick of an aggregate
 * then hands the tapped audio to its recorders, so these calls keep that order. Machine and router
 * share state, so starting or stopping a stream shows in process and device properties, and a
 * change to a device can end a stream. The stream-end test builds a fresh machine and router for
 * each case.
 */
#include "server/engines/sim/audio_router.h"

#include <functional>

#include "default_machine.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using namespace simtest;
using audio_server::StreamKind;

class Routing : public DefaultMachine {
 protected:
  // Looked up once, since a player started on object 0 lands on these speakers and most tests tick
  // them directly.
  Routing() { speakers = device("BuiltInSpeakerDevice"); }

  // Fails the test on a non-zero status but still returns, with an ID of 0 if the router set none.
  // The pid comes before the owner, so start(kind, device, 0, 2) means pid 0 and owner 2; a
  // separate owner lets removeOwner end one party's streams and leave the others.
  audio_server::StreamID start(StreamKind kind, AudioObjectID on, pid_t pid = 100,
                               audio_server::Owner owner = 1) {
    audio_server::StreamID id = 0;
    audio_server::StreamFormat format;
    EXPECT_EQ(router.startStream(owner, kind, on, pid, id, format), 0);
    return id;
  }

  // One period of a constant stereo value from the player, for the speakers' next period.
  void supply(audio_server::StreamID player, float left, float right) {
    std::vector<float> period;
    // Two floats go in per frame, so a period of 480 frames makes 960 values, and the size handed
    // to the router counts values rather than frames.
    for (std::uint32_t f = 0; f < router.periodFrames(speakers); ++f)
      period.insert(period.end(), {left, right});
    // Asking for the player's next sample time on each call makes successive periods join up
    // without a gap or an overlap.
    EXPECT_EQ(router.supply(player, router.nextSampleTime(player), period.data(), period.size()), 0U);
  }

  // Periods of the player's constant value through the speakers and the aggregate, until the
  // aggregate's feed has started; the aggregate's last output.
  audio_server::PeriodOutput playThrough(audio_server::StreamID player, AudioObjectID aggregate, float left,
                                         float right) {
    audio_server::PeriodOutput out;
    // A tap's feed holds back until it has gathered kStartPeriods periods, so the outputs of
    // earlier rounds say nothing about the mix and are overwritten.
    for (std::uint32_t i = 0; i < audio_server::TapFeed::kStartPeriods; ++i) {
      supply(player, left, right);
      // The speakers tick first because that is when the supplied period reaches the tap; the
      // aggregate ticked before them would find it missing.
      router.tick(speakers);
      out = router.tick(aggregate);
    }
    return out;
  }

  AudioObjectID makeTap(bool mono, hal::TapMuteBehavior mute, std::vector<AudioObjectID> processes = {}) {
    hal::TapDescription d;
    d.uuid = hal::Uuid::random();
    d.mono = mono;
    // For an exclusive tap the list names the processes left out, so an empty list covers every
    // process, while a filled one makes a tap on just those named. This must be read before the
    // list is moved away below.
    d.exclusive = processes.empty();
    d.processes = std::move(processes);
    d.muteBehavior = mute;
    AudioObjectID tap = 0;
    EXPECT_EQ(machine.createTap(d, tap), 0);
    return tap;
  }

  // The aggregate refers to its tap by UID, not by object ID, so the UID is read back from the
  // machine first; the tap must exist, as the result is dereferenced unchecked. The aggregate's
  // own uid is the same on each call, and tests that wrap several taps destroy one aggregate
  // before making the next.
  AudioObjectID wrap(AudioObjectID tap) {
    std::optional<std::string> uid;
    machine.getString(tap, {kAudioTapPropertyUID, kGlobal, 0}, uid);
    AudioObjectID aggregate = 0;
    EXPECT_EQ(machine.createAggregate({{"name", "A"}, {"uid", "a"}, {"taps", {{{"uid", *uid}}}}}, aggregate),
              0);
    return aggregate;
  }

  // The first frame a stream received in this period's output.
  static std::vector<float> firstFrame(const audio_server::PeriodOutput& out, audio_server::StreamID stream,
                                       std::uint32_t channels) {
    // A stream absent from the output gives an empty vector, which differs from a frame of zeros:
    // silence was delivered in one case and nothing in the other. A stream that is present must
    // hold at least the given number of samples.
    for (const auto& [id, samples] : out.recorded) {
      if (id == stream) return {samples.begin(), samples.begin() + channels};
    }
    return {};
  }

  // Initialised after the base class, so the machine it works on already exists, and destroyed
  // before it.
  audio_server::AudioRouter router{machine};
  AudioObjectID speakers = 0;
};

// The process object belongs to the pid rather than to a stream: stopping only clears its running
// flags, and it takes processEnded to remove it. Clients that hold the object's ID across an
// engine restart depend on this.
TEST_F(Routing, APlayerKeepsOneProcessObjectAcrossRestartsUntilItsProcessEnds) {
  const auto player = start(StreamKind::play, 0, 4321);
  const AudioObjectID process = machine.processWithPID(4321);
  ASSERT_NE(process, 0U);
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunning), 1U);
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningOutput), 1U);
  EXPECT_EQ(read<std::uint32_t>(speakers, kAudioDevicePropertyDeviceIsRunningSomewhere), 1U);
  EXPECT_EQ(router.activeDevices(), std::vector<AudioObjectID>{speakers});
  EXPECT_EQ(router.playerPIDs(), std::vector<pid_t>{4321});
  const auto out = router.tick(speakers);
  // The tick names the players whose audio it needs for a coming period, here the single one
  // running on the speakers.
  EXPECT_EQ(out.wantAudio, std::vector<audio_server::StreamID>{player});

  // Each listener yields a number, and the fired() checks compare those numbers in order. Only the
  // changes since the previous check are expected each time.
  const auto running = listen(process, kAudioProcessPropertyIsRunning);
  const auto output = listen(process, kAudioProcessPropertyIsRunningOutput);
  const auto list = listen(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  // An engine restart: the stream stops and a new one starts.
  audio_server::StreamID current = player;
  // The second round stops a stream that is itself a restart, so reuse of the object is shown to
  // hold more than once.
  for (int round = 0; round < 2; ++round) {
    router.stopStream(current);
    EXPECT_EQ(machine.processWithPID(4321), process) << "the object outlives the stream";
    EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunning), 0U);
    EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningOutput), 0U);
    EXPECT_EQ(read<std::uint32_t>(speakers, kAudioDevicePropertyDeviceIsRunningSomewhere), 0U);
    EXPECT_TRUE(router.activeDevices().empty()) << "no clock for an idle device";
    // Stopping announces the output flag before the running flag, and starting does the reverse,
    // so at each step a process with output is also running.
    EXPECT_EQ(fired(), (std::vector<std::uint32_t>{output, running}));

    current = start(StreamKind::play, 0, 4321);
    EXPECT_EQ(machine.processWithPID(4321), process) << "a restart finds the same object";
    EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunning), 1U);
    EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningOutput), 1U);
    EXPECT_EQ(fired(), (std::vector<std::uint32_t>{running, output}));
  }

  // Removing the owner ends its last stream, which fires the two flags; the process ending then
  // takes the object off the list, which fires the third listener. The order expected below
  // depends on making these calls in this order.
  router.removeOwner(1);
  router.processEnded(4321);
  EXPECT_EQ(machine.processWithPID(4321), 0U) << "gone with its process";
  EXPECT_EQ(machine.object(process), nullptr);
  EXPECT_TRUE(router.playerPIDs().empty());
  EXPECT_EQ(fired(), (std::vector<std::uint32_t>{output, running, list}));

  start(StreamKind::play, 0, 4321);
  // Greater, not merely different: IDs go up and a removed one is not handed out again, so an old
  // ID can't come to mean another process.
  EXPECT_GT(machine.processWithPID(4321), process) << "a new process gets a new ID";
}

// Here the process is on the machine before the router sees its pid. The router borrows the
// object, sets and clears its output flag, and must neither clear its running flag nor remove it.
TEST_F(Routing, AKnownProcessIsKeptAndOnlyLosesItsOutputFlag) {
  const auto process = machine.addProcess({55, "com.x", true, false});
  const auto player = start(StreamKind::play, 0, 55);
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningOutput), 1U);
  router.removeOwner(1);
  EXPECT_EQ(machine.processWithPID(55), process);
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningOutput), 0U);
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunning), 1U);
  EXPECT_FALSE(router.ownerOf(player));
  EXPECT_TRUE(router.playerPIDs().empty()) << "not the router's to remove";
  // The pid is not among those the router keeps, so this call has to leave the object alone.
  router.processEnded(55);
  EXPECT_EQ(machine.processWithPID(55), process);
}

TEST_F(Routing, TapsMixDownTheProcessesTheyCoverIntoTheirAggregates) {
  const auto player = start(StreamKind::play, 0, 100);
  const auto process = machine.processWithPID(100);
  // This process has no stream, so a tap on it alone must still deliver a full frame, but of
  // zeros.
  const auto other = machine.addProcess({200, "", true, false});
  struct Case {
    const char* what;
    bool mono;
    std::vector<AudioObjectID> processes;  // empty: every process
    std::vector<float> expected;
  };
  // The mono mix is the mean of the channels: (0.25 + 0.75) / 2 = 0.5. A sum would give 1.0, and
  // unequal channels also show up a swap in the stereo cases.
  const Case cases[] = {
      {"stereo, every process", false, {}, {0.25F, 0.75F}},
      {"mono, every process", true, {}, {0.5F}},
      {"only this process", false, {process}, {0.25F, 0.75F}},
      {"only another process", false, {other}, {0.0F, 0.0F}},
  };
  for (const auto& c : cases) {
    // Wrapped anew for each case while the one player keeps running, so the taps attach to a
    // stream that has already started.
    const auto aggregate = wrap(makeTap(c.mono, hal::TapMuteBehavior::unmuted, c.processes));
    const auto recorder = start(StreamKind::record, aggregate, 0, 2);
    EXPECT_EQ(read<std::uint32_t>(aggregate, kAudioDevicePropertyDeviceIsRunningSomewhere), 1U);
    const auto out = playThrough(player, aggregate, 0.25F, 0.75F);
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
  // Only mutedWhenTapped depends on the recorder: the speakers play 0.5 until someone records the
  // aggregate, then fall silent. A plain muted tap silences them even with no recorder.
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
    // Recording the speakers themselves gives back what they play after muting, which is how the
    // test measures what is heard.
    const auto loopback = start(StreamKind::record, speakers, 0, 3);
    std::optional<audio_server::StreamID> recorder;
    // Started before the audio is supplied, because whether the tap is being read decides the mute
    // for that period.
    if (c.recording) recorder = start(StreamKind::record, aggregate, 0, 2);
    supply(player, 0.5F, 0.5F);
    const auto out = router.tick(speakers);
    EXPECT_EQ(firstFrame(out, loopback, 2), (std::vector<float>{c.heard, c.heard}))
        << static_cast<int>(c.mute) << " recording " << c.recording;
    if (recorder) {
      EXPECT_EQ(firstFrame(playThrough(player, aggregate, 0.5F, 0.5F), *recorder, 2),
                (std::vector<float>{0.5F, 0.5F}))
          << "the tap hears it whatever the speakers do";
    }
    // The streams end before the devices they use, and the tap goes last, since its aggregate
    // refers to it. Owner 2 has no stream in the cases without a recorder, and removing it then
    // does nothing.
    router.removeOwner(1);
    router.removeOwner(2);
    router.removeOwner(3);
    machine.destroyAggregate(aggregate);
    machine.destroyTap(tap);
  }
}

// A mute that ends between a period's request and its audio: audio sent after the end plays, but
// audio rendered when it was asked for (a shared block's, handed over a period later) was made under
// the mute and stays off the speakers.
TEST_F(Routing, AudioRenderedUnderAMuteThatEndedMeanwhileStaysOffTheSpeakers) {
  struct Case {
    bool renderedEarlier;
    float heard;
  };
  // Both cases follow the same steps and differ only in the last argument to supply, so the change
  // from 0.5 to 0 is due to that flag alone.
  for (const Case c : {Case{false, 0.5F}, Case{true, 0.0F}}) {
    const auto tap = makeTap(false, hal::TapMuteBehavior::muted);
    const auto player = start(StreamKind::play, 0, 100);
    const auto loopback = start(StreamKind::record, speakers, 0, 3);
    supply(player, 0.5F, 0.5F);
    EXPECT_EQ(firstFrame(router.tick(speakers), loopback, 2), (std::vector<float>{0.0F, 0.0F}));
    // The tick above ran under the mute; the tap goes before the next period is supplied, which
    // puts the end of the mute between the two.
    machine.destroyTap(tap);
    std::vector<float> period(std::size_t{router.periodFrames(speakers)} * 2, 0.5F);
    EXPECT_EQ(
        router.supply(player, router.nextSampleTime(player), period.data(), period.size(), c.renderedEarlier),
        0U);
    EXPECT_EQ(firstFrame(router.tick(speakers), loopback, 2), (std::vector<float>{c.heard, c.heard}))
        << "rendered earlier " << c.renderedEarlier;
    router.removeOwner(1);
    router.removeOwner(3);
  }
}

// Three refusals are told apart by status: an unknown ID is a bad object, while a device without
// output channels or one no longer alive is a bad device.
TEST_F(Routing, StreamsNeedALiveDeviceWithChannelsAndEndWithIt) {
  audio_server::StreamID id = 0;
  audio_server::StreamFormat format;
  EXPECT_EQ(router.startStream(1, StreamKind::play, 4242, 1, id, format), kAudioHardwareBadObjectError);
  EXPECT_EQ(router.startStream(1, StreamKind::play, device("BuiltInMicrophoneDevice"), 1, id, format),
            kAudioHardwareBadDeviceError);
  machine.setAlive(device("HDMIDisplayDevice"), false);
  EXPECT_EQ(router.startStream(1, StreamKind::play, device("HDMIDisplayDevice"), 1, id, format),
            kAudioHardwareBadDeviceError);

  const auto headset = device("USBHeadsetDevice");
  ASSERT_EQ(router.startStream(1, StreamKind::record, headset, 1, id, format), 0);
  EXPECT_EQ(format.sampleRate, 44100.0);
  // A period is 10 ms at the device's own rate: 44100 / 100 = 441 frames.
  EXPECT_EQ(format.periodFrames, 441U);
  machine.removeObject(headset);
  // Ticking a device that has just been removed must be harmless, as a clock may still fire once
  // for it.
  EXPECT_TRUE(router.tick(headset).recorded.empty());
  EXPECT_FALSE(router.ownerOf(id));
  EXPECT_TRUE(router.activeDevices().empty());
}

}  // namespace

namespace {

// Returns the device, not the UID. An unknown UID makes at(0) throw, so the test fails here
// instead of going on with a bad ID.
AudioObjectID uidOf(const audio_server::Machine& machine, const std::string& uid) {
  return machine.devicesWithUID(uid).at(0);
}

// A stereo tap on every process, in an aggregate.
AudioObjectID tapAggregate(audio_server::Machine& machine) {
  hal::TapDescription d;
  d.uuid = hal::Uuid::random();
  // Exclusive with no process listed leaves nobody out.
  d.exclusive = true;
  d.mixdown = false;
  AudioObjectID tap = 0;
  EXPECT_EQ(machine.createTap(d, tap), 0);
  AudioObjectID aggregate = 0;
  EXPECT_EQ(
      machine.createAggregate({{"name", "A"}, {"uid", "a"}, {"taps", {{{"uid", d.uuid.text()}}}}}, aggregate),
      0);
  return aggregate;
}

// A stream is bound to the format it was granted. Losing the device ends it with one status, a
// changed rate or layout with another, and a change elsewhere that leaves the format as it was
// must not end it.
TEST(StreamEnds, AStreamEndsWithTheReasonWhenItsDeviceGoesDiesOrChangesFormat) {
  using Change = std::function<void(audio_server::Machine&, AudioObjectID device)>;
  struct Case {
    const char* what;
    bool onAggregate;
    Change change;
    OSStatus status;  // 0: the stream goes on
  };
  const Case cases[] = {
      {"removed", false, [](audio_server::Machine& m, AudioObjectID d) { m.removeObject(d); },
       kAudioHardwareBadDeviceError},
      {"dead", false, [](audio_server::Machine& m, AudioObjectID d) { m.setAlive(d, false); },
       kAudioHardwareBadDeviceError},
      {"rate", false, [](audio_server::Machine& m, AudioObjectID d) { m.setNominalRate(d, 96000); },
       kAudioFormatUnsupportedDataFormatError},
      {"another device's rate", false,
       [](audio_server::Machine& m, AudioObjectID) {
         // The stream plays on the headset, so a new rate on the speakers is none of its concern.
         m.setNominalRate(uidOf(m, "BuiltInSpeakerDevice"), 96000);
       },
       0},
      {"aggregate destroyed", true, [](audio_server::Machine& m, AudioObjectID d) { m.destroyAggregate(d); },
       kAudioHardwareBadDeviceError},
      {"aggregate rate", true, [](audio_server::Machine& m, AudioObjectID d) { m.setNominalRate(d, 44100); },
       kAudioFormatUnsupportedDataFormatError},
      {"aggregate layout: the default output has more channels", true,
       [](audio_server::Machine& m, AudioObjectID) {
         audio_server::DeviceParams wide;
         wide.uid = "Wide";
         // Six channels on the new default output change the layout the aggregate gives its
         // recorder, though nobody touched the aggregate itself.
         wide.outputStreams = {6};
         m.setDefaultDevice(kAudioHardwarePropertyDefaultOutputDevice, m.addDevice(wide));
       },
       kAudioFormatUnsupportedDataFormatError},
      {"the tap's rate alone", true,
       [](audio_server::Machine& m, AudioObjectID) {
         // The aggregate keeps its own rate when the tapped device changes, so the recorder's
         // format still holds.
         m.setNominalRate(uidOf(m, "BuiltInSpeakerDevice"), 44100);
       },
       0},
  };
  for (const auto& c : cases) {
    // Each change leaves its machine altered, so no case may inherit it. The router is declared
    // after the machine and so is destroyed first.
    audio_server::Machine machine;
    audio_server::loadProfile(machine, audio_server::defaultProfile());
    audio_server::AudioRouter router(machine);
    const AudioObjectID on = c.onAggregate ? tapAggregate(machine) : uidOf(machine, "USBHeadsetDevice");
    audio_server::StreamID stream = 0;
    audio_server::StreamFormat format;
    ASSERT_EQ(
        router.startStream(7, c.onAggregate ? StreamKind::record : StreamKind::play, on, 1, stream, format),
        0)
        << c.what;
    c.change(machine, on);
    // checkStreams finds the streams that can't go on, and takeEnded hands over their records and
    // empties the list, so the check must come first.
    router.checkStreams();
    const auto ended = router.takeEnded();
    if (c.status == 0) {
      EXPECT_TRUE(ended.empty()) << c.what;
      EXPECT_TRUE(router.ownerOf(stream)) << c.what;
      continue;
    }
    // An assertion rather than an expectation, because the lines below index the first record.
    ASSERT_EQ(ended.size(), 1U) << c.what;
    EXPECT_EQ(ended[0].stream, stream) << c.what;
    EXPECT_EQ(ended[0].owner, 7U) << c.what;
    EXPECT_EQ(ended[0].status, c.status) << c.what;
    EXPECT_FALSE(router.ownerOf(stream)) << c.what;
    EXPECT_TRUE(router.takeEnded().empty()) << "told once";
  }
}

}  // namespace
