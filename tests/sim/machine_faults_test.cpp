/*
 * Plants faults in a simulated audio machine and checks how its calls behave while one is armed.
 * Each machine test fills in a sim::Fault, adds it to machine.faults(), makes calls and then
 * checks the status or output that comes back. Most also check that the fault list has emptied or
 * that normal behaviour has returned, because a fault left behind would affect later calls on the
 * same machine. The last test needs no machine and covers the text names of the call kinds.
 */
#include "default_machine.h"

namespace {

using namespace simtest;

TEST_F(DefaultMachine, AFaultHitsItsCallObjectAndSelectorTheGivenNumberOfTimes) {
  const auto speakers = device("BuiltInSpeakerDevice");
  const auto hdmi = device("HDMIDisplayDevice");
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kGlobal, 0};
  sim::Fault fault;
  fault.call = sim::FaultCall::get;
  fault.status = kAudioHardwareIllegalOperationError;
  fault.object = speakers;
  fault.selector = kAudioDevicePropertyNominalSampleRate;
  // Two matching reads fail and the third succeeds. The three calls that differ in object,
  // selector or kind come first on purpose: had one of them used up a count, the second matching
  // read below would already return 0.
  fault.remaining = 2;
  machine.faults().add(fault);

  std::string out;
  EXPECT_EQ(machine.get(hdmi, rate, {}, 8, out), 0) << "other object";
  // This value is read as 4 bytes while the nominal rate takes 8, as it is a 64-bit float.
  EXPECT_EQ(machine.get(speakers, {kAudioDevicePropertyDeviceIsAlive, kGlobal, 0}, {}, 4, out), 0)
      << "other selector";
  EXPECT_EQ(machine.set(speakers, rate, sim::bytesOf(48000.0)), 0) << "other call";
  EXPECT_EQ(machine.get(speakers, rate, {}, 8, out), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(machine.get(speakers, rate, {}, 8, out), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(machine.get(speakers, rate, {}, 8, out), 0) << "used up";
  EXPECT_TRUE(machine.faults().empty());
}

TEST_F(DefaultMachine, AFaultWithoutTimesStaysUntilCleared) {
  sim::Fault fault;
  // Object, selector and remaining are left unset, so this fault is not tied to one property and
  // does not run down over the five calls below. has() answers with a bool, so the failure shows
  // as false instead of a status.
  fault.call = sim::FaultCall::has;
  fault.status = kAudioHardwareNotRunningError;
  machine.faults().add(fault);
  const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kGlobal, 0};
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(machine.has(kAudioObjectSystemObject, devices));
  machine.faults().clear();
  EXPECT_TRUE(machine.has(kAudioObjectSystemObject, devices));
}

TEST_F(DefaultMachine, EveryCallKindCanBeMadeToFail) {
  const auto speakers = device("BuiltInSpeakerDevice");
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kGlobal, 0};
  const AudioObjectPropertyAddress uid{kAudioDevicePropertyDeviceUID, kGlobal, 0};
  // The same number must come back from each call below, which shows that the status is passed on
  // unchanged.
  const OSStatus status = 1234;
  platform::TapDescription description;
  description.uuid = platform::Uuid::random();
  AudioObjectID tap = 0;
  // The tap and the aggregate are made before any fault is armed, so that the set and destroy
  // calls below have real targets and would have something to destroy if they went through.
  ASSERT_EQ(machine.addTap(description, std::nullopt, tap), 0);
  const nlohmann::json aggregate = {{"name", "A"}, {"uid", "a"}};
  AudioObjectID aggregateID = 0;
  ASSERT_EQ(machine.addAggregate(aggregate, aggregateID), 0);

  std::string out;
  std::uint32_t size = 0;
  bool settable = false;
  std::optional<std::string> text;
  std::optional<platform::TapDescription> read;
  AudioObjectID made = 0;
  std::uint32_t listener = 0;
  // A list of pairs and not a map, because get and set appear twice: the tap description calls
  // answer to the same kinds as the plain property calls. The lambdas capture by reference and
  // write into the locals above.
  const std::vector<std::pair<sim::FaultCall, std::function<OSStatus()>>> calls{
      {sim::FaultCall::get, [&] { return machine.get(speakers, rate, {}, 8, out); }},
      {sim::FaultCall::get, [&] { return machine.getTapDescription(tap, read); }},
      {sim::FaultCall::getSize, [&] { return machine.getSize(speakers, rate, size); }},
      {sim::FaultCall::set, [&] { return machine.set(speakers, rate, sim::bytesOf(44100.0)); }},
      {sim::FaultCall::set, [&] { return machine.setTapDescription(tap, description); }},
      {sim::FaultCall::settable, [&] { return machine.isSettable(speakers, rate, settable); }},
      {sim::FaultCall::getString, [&] { return machine.getString(speakers, uid, text); }},
      {sim::FaultCall::createTap, [&] { return machine.createTap(description, made); }},
      {sim::FaultCall::destroyTap, [&] { return machine.destroyTap(tap); }},
      {sim::FaultCall::createAggregate, [&] { return machine.createAggregate(aggregate, made); }},
      {sim::FaultCall::destroyAggregate, [&] { return machine.destroyAggregate(aggregateID); }},
      {sim::FaultCall::addListener, [&] { return machine.addListener(speakers, rate, 1, listener); }},
      {sim::FaultCall::translatePid,
       [&] {
         // This is an ordinary get() whose selector puts it under a call kind of its own. The
         // process ID travels as the qualifier, and the answer is a 4-byte object ID.
         return machine.get(kAudioObjectSystemObject, {kAudioHardwarePropertyTranslatePIDToProcessObject, kGlobal, 0},
                            sim::bytesOf(std::int32_t{1}), 4, out);
       }},
  };
  // One fault is armed at a time with a single use, so an empty list after run() shows that this
  // very call consumed it. The clear() at the end keeps an unconsumed fault from failing the next
  // round too.
  for (const auto& [call, run] : calls) {
    sim::Fault fault;
    fault.call = call;
    fault.status = status;
    fault.remaining = 1;
    machine.faults().add(fault);
    EXPECT_EQ(run(), status) << sim::faultCallName(call);
    EXPECT_TRUE(machine.faults().empty()) << sim::faultCallName(call);
    machine.faults().clear();
  }
  // Nothing was destroyed by the failed calls.
  EXPECT_EQ(machine.taps().size(), 1U);
  EXPECT_EQ(machine.devices().size(), 5U);
}

TEST_F(DefaultMachine, NoStringAndShortReadsSucceedWithLess) {
  const auto speakers = device("BuiltInSpeakerDevice");
  sim::Fault noString;
  noString.call = sim::FaultCall::getString;
  // No status is set, so the call still reports success and only the string is missing.
  noString.noValue = true;
  noString.selector = kAudioObjectPropertyName;
  noString.remaining = 1;
  machine.faults().add(noString);
  // Starting from a filled value shows that the call empties its output and does not merely leave
  // it alone. The second read, with the fault used up, gets the real name.
  std::optional<std::string> text = "stale";
  EXPECT_EQ(machine.getString(speakers, {kAudioObjectPropertyName, kGlobal, 0}, text), 0);
  EXPECT_FALSE(text);
  EXPECT_EQ(machine.getString(speakers, {kAudioObjectPropertyName, kGlobal, 0}, text), 0);
  EXPECT_EQ(text, "Built-in Speakers");

  sim::Fault shortRead;
  shortRead.call = sim::FaultCall::get;
  // The read below asks for 16 bytes and gets 4, the size of one object ID. With no remaining
  // count the fault is still armed for the rate read after it, which keeps its 8 bytes because its
  // selector differs.
  shortRead.shortBytes = 4;
  shortRead.selector = kAudioHardwarePropertyDevices;
  machine.faults().add(shortRead);
  std::string out;
  ASSERT_EQ(machine.get(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices, kGlobal, 0}, {}, 16, out), 0);
  EXPECT_EQ(out.size(), 4U);
  ASSERT_EQ(machine.get(speakers, {kAudioDevicePropertyNominalSampleRate, kGlobal, 0}, {}, 8, out), 0);
  EXPECT_EQ(out.size(), 8U) << "other selectors read whole";
}

TEST(FaultNames, RoundTripAndRefuseUnknownCalls) {
  // Each name goes to its call kind and back, so a name that maps to the wrong kind in one
  // direction fails here.
  for (const char* name : {"get", "get_size", "set", "has", "settable", "get_string", "create_tap", "destroy_tap",
                           "create_aggregate", "destroy_aggregate", "add_listener", "translate_pid"}) {
    const auto call = sim::faultCallNamed(name);
    ASSERT_TRUE(call) << name;
    EXPECT_EQ(sim::faultCallName(*call), name);
  }
  // The unknown name starts with a valid one, so matching on a prefix alone would be caught.
  EXPECT_FALSE(sim::faultCallNamed("getx"));
}

}  // namespace
