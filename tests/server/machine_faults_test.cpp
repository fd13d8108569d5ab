/*
 * Checks how a simulated audio machine fails on demand. A fault added to the machine's list is
 * matched against later calls by call kind, object, selector, scope and element, and a match swaps
 * the normal answer for an error status, a missing string, a shortened read or a dropped write.
 * The tests take preset devices from DefaultMachine, add faults directly or through the ctl verb
 * "fail", then check both the returned status and the state left behind. Matches use up a fault's
 * remaining count, so the order of calls within a test matters.
 */
#include <nlohmann/json.hpp>

#include "default_machine.h"
#include "server/model/ctl_verbs.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using namespace simtest;

TEST_F(DefaultMachine, AFaultHitsItsCallObjectAndSelectorTheGivenNumberOfTimes) {
  const auto speakers = device("BuiltInSpeakerDevice");
  const auto hdmi = device("HDMIDisplayDevice");
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kGlobal, 0};
  audio_server::Fault fault;
  fault.call = audio_server::FaultCall::get;
  fault.status = kAudioHardwareIllegalOperationError;
  fault.object = speakers;
  fault.selector = kAudioDevicePropertyNominalSampleRate;
  // Only matching calls count down. The three near misses below leave this at 2, the two matching
  // reads take it to 0, and the read after them succeeds.
  fault.remaining = 2;
  machine.faults().add(fault);

  std::string out;
  // Each of these three calls differs from the fault in a single field, so a pass shows that the
  // fields must match together, not one by one.
  EXPECT_EQ(machine.get(hdmi, rate, {}, 8, out), 0) << "other object";
  EXPECT_EQ(machine.get(speakers, {kAudioDevicePropertyDeviceIsAlive, kGlobal, 0}, {}, 4, out), 0)
      << "other selector";
  EXPECT_EQ(machine.set(speakers, rate, audio_server::bytesOf(48000.0)), 0) << "other call";
  EXPECT_EQ(machine.get(speakers, rate, {}, 8, out), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(machine.get(speakers, rate, {}, 8, out), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(machine.get(speakers, rate, {}, 8, out), 0) << "used up";
  // A spent fault leaves the list instead of staying there with a count of zero, which is why
  // other tests can use empty() as proof that a fault was hit.
  EXPECT_TRUE(machine.faults().empty());
}

// Leaving remaining unset means no limit. Since has returns a bool, the fault's status can only
// show up as false, even for a property that the system object does have.
TEST_F(DefaultMachine, AFaultWithoutTimesStaysUntilCleared) {
  audio_server::Fault fault;
  fault.call = audio_server::FaultCall::has;
  fault.status = kAudioHardwareNotRunningError;
  machine.faults().add(fault);
  const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kGlobal, 0};
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(machine.has(kAudioObjectSystemObject, devices));
  machine.faults().clear();
  EXPECT_TRUE(machine.has(kAudioObjectSystemObject, devices));
}

// Runs a table of calls, each against a fresh one-shot fault, and expects the fault's status to
// come back unchanged. The has kind is not in the table because it returns no status; the test
// above covers it.
TEST_F(DefaultMachine, EveryCallKindCanBeMadeToFail) {
  const auto speakers = device("BuiltInSpeakerDevice");
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kGlobal, 0};
  const AudioObjectPropertyAddress uid{kAudioDevicePropertyDeviceUID, kGlobal, 0};
  const OSStatus status = 1234;
  hal::TapDescription description;
  description.uuid = hal::Uuid::random();
  AudioObjectID tap = 0;
  // The tap and the aggregate are made before any fault exists, through addTap and addAggregate,
  // so that the read, write and destroy calls below have real targets and would succeed without a
  // fault.
  ASSERT_EQ(machine.addTap(description, std::nullopt, tap), 0);
  const nlohmann::json aggregate = {{"name", "A"}, {"uid", "a"}};
  AudioObjectID aggregateID = 0;
  ASSERT_EQ(machine.addAggregate(aggregate, aggregateID), 0);

  std::string out;
  std::uint32_t size = 0;
  bool settable = false;
  std::optional<std::string> text;
  std::optional<hal::TapDescription> read;
  AudioObjectID made = 0;
  std::uint32_t listener = 0;
  // The lambdas capture by reference, so the variables above must outlive the table. Two kinds
  // cover more than one method: reading a tap description counts as get, and writing one counts as
  // set.
  const std::vector<std::pair<audio_server::FaultCall, std::function<OSStatus()>>> calls{
      {audio_server::FaultCall::get, [&] { return machine.get(speakers, rate, {}, 8, out); }},
      {audio_server::FaultCall::get, [&] { return machine.getTapDescription(tap, read); }},
      {audio_server::FaultCall::getSize, [&] { return machine.getSize(speakers, rate, size); }},
      {audio_server::FaultCall::set, [&] { return machine.set(speakers, rate, audio_server::bytesOf(44100.0)); }},
      {audio_server::FaultCall::set, [&] { return machine.setTapDescription(tap, description); }},
      {audio_server::FaultCall::settable, [&] { return machine.isSettable(speakers, rate, settable); }},
      {audio_server::FaultCall::getString, [&] { return machine.getString(speakers, uid, text); }},
      {audio_server::FaultCall::createTap, [&] { return machine.createTap(description, made); }},
      {audio_server::FaultCall::destroyTap, [&] { return machine.destroyTap(tap); }},
      {audio_server::FaultCall::createAggregate, [&] { return machine.createAggregate(aggregate, made); }},
      {audio_server::FaultCall::destroyAggregate, [&] { return machine.destroyAggregate(aggregateID); }},
      {audio_server::FaultCall::addListener, [&] { return machine.addListener(speakers, rate, 1, listener); }},
      {audio_server::FaultCall::translatePid,
       [&] {
         // This goes through get, yet a fault of the kind translate_pid hits it. The PID travels
         // in the qualifier and the 4 bytes of room are for one object ID.
         return machine.get(kAudioObjectSystemObject,
                            {kAudioHardwarePropertyTranslatePIDToProcessObject, kGlobal, 0},
                            audio_server::bytesOf(std::int32_t{1}), 4, out);
       }},
  };
  for (const auto& [call, run] : calls) {
    audio_server::Fault fault;
    fault.call = call;
    fault.status = status;
    fault.remaining = 1;
    machine.faults().add(fault);
    EXPECT_EQ(run(), status) << audio_server::faultCallName(call);
    // An empty list shows that this very call used up the fault, and that the status did not come
    // from some other error path.
    EXPECT_TRUE(machine.faults().empty()) << audio_server::faultCallName(call);
    // Drops a fault that a failed expectation left behind, so that it cannot hit the next call in
    // the table and blur which one is broken.
    machine.faults().clear();
  }
  // Nothing was destroyed by the failed calls.
  EXPECT_EQ(machine.taps().size(), 1U);
  // Four preset devices plus the aggregate make 5. A destroy that went through in spite of its
  // fault would leave 4, and a create would leave 6.
  EXPECT_EQ(machine.devices().size(), 5U);
}

// Covers faults that change the data while the call still answers 0, as a caller must cope with a
// success that carries less than it asked for.
TEST_F(DefaultMachine, NoStringAndShortReadsSucceedWithLess) {
  const auto speakers = device("BuiltInSpeakerDevice");
  audio_server::Fault noString;
  noString.call = audio_server::FaultCall::getString;
  noString.noValue = true;
  noString.selector = kAudioObjectPropertyName;
  noString.remaining = 1;
  machine.faults().add(noString);
  // The old text must be gone after the first read: a missing string resets the output instead of
  // leaving it untouched.
  std::optional<std::string> text = "stale";
  EXPECT_EQ(machine.getString(speakers, {kAudioObjectPropertyName, kGlobal, 0}, text), 0);
  EXPECT_FALSE(text);
  EXPECT_EQ(machine.getString(speakers, {kAudioObjectPropertyName, kGlobal, 0}, text), 0);
  EXPECT_EQ(text, "Built-in Speakers");

  audio_server::Fault shortRead;
  shortRead.call = audio_server::FaultCall::get;
  // Four devices at 4 bytes each fill the 16 bytes of room below, but the fault cuts the answer to
  // 4 bytes, which is a single object ID.
  shortRead.shortBytes = 4;
  shortRead.selector = kAudioHardwarePropertyDevices;
  machine.faults().add(shortRead);
  std::string out;
  ASSERT_EQ(machine.get(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices, kGlobal, 0}, {}, 16, out),
            0);
  EXPECT_EQ(out.size(), 4U);
  // The short read has no count and is still in the list here, so it is the selector alone that
  // keeps this 8-byte rate whole.
  ASSERT_EQ(machine.get(speakers, {kAudioDevicePropertyNominalSampleRate, kGlobal, 0}, {}, 8, out), 0);
  EXPECT_EQ(out.size(), 8U) << "other selectors read whole";
}

TEST_F(DefaultMachine, AnIgnoredWriteAnswersZeroAndKeepsNothing) {
  const auto headset = device("USBHeadsetDevice");
  const AudioObjectPropertyAddress volume{kAudioDevicePropertyVolumeScalar, kOutput, 1};
  hal::TapDescription description;
  description.uuid = hal::Uuid::random();
  description.exclusive = true;
  AudioObjectID tap = 0;
  ASSERT_EQ(machine.addTap(description, std::nullopt, tap), 0);
  listen(headset, kAudioDevicePropertyVolumeScalar);
  listen(tap, kAudioTapPropertyDescription);
  // Empties the queue, so that the later check sees only what the ignored writes may have caused.
  fired();

  // A count of 2 covers exactly the two writes that follow, one to a device property and one to a
  // tap description. No object or selector is named, so both match.
  machine.faults().add({.call = audio_server::FaultCall::set, .remaining = 2, .ignore = true});
  hal::TapDescription muted = description;
  muted.muteBehavior = hal::TapMuteBehavior::muted;

  EXPECT_EQ(machine.set(headset, volume, audio_server::bytesOf(0.25F)), 0);
  EXPECT_EQ(machine.setTapDescription(tap, muted), 0) << "the tap description write is a set too";
  // The volume still has its starting value of 1.0, although the write of 0.25 was answered with
  // 0.
  EXPECT_EQ(read<float>(headset, kAudioDevicePropertyVolumeScalar, kOutput, 1), 1.0F);
  EXPECT_EQ(machine.object(tap)->tapDescription, description);
  EXPECT_TRUE(fired().empty()) << "nothing changed, so nobody is told";

  EXPECT_TRUE(machine.faults().empty());
  // The same write takes effect once the fault is used up, which shows that the value itself was
  // acceptable and only the fault had held it back.
  EXPECT_EQ(machine.set(headset, volume, audio_server::bytesOf(0.25F)), 0);
  EXPECT_EQ(read<float>(headset, kAudioDevicePropertyVolumeScalar, kOutput, 1), 0.25F);
}

TEST_F(DefaultMachine, ScopeAndElementFaultsHitOnlyThatAddress) {
  const auto headset = device("USBHeadsetDevice");
  const auto speakers = device("BuiltInSpeakerDevice");
  // With no object named the fault would apply to any device. Element 2 is refused while element 1
  // takes the new volume, so the reads below give 0.5 and 1.0.
  machine.faults().add({.call = audio_server::FaultCall::set,
                        .status = kAudioHardwareIllegalOperationError,
                        .selector = kAudioDevicePropertyVolumeScalar,
                        .element = 2});
  EXPECT_EQ(machine.set(headset, {kAudioDevicePropertyVolumeScalar, kOutput, 1}, audio_server::bytesOf(0.5F)), 0);
  EXPECT_EQ(machine.set(headset, {kAudioDevicePropertyVolumeScalar, kOutput, 2}, audio_server::bytesOf(0.5F)),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(read<float>(headset, kAudioDevicePropertyVolumeScalar, kOutput, 1), 0.5F);
  EXPECT_EQ(read<float>(headset, kAudioDevicePropertyVolumeScalar, kOutput, 2), 1.0F);
  machine.faults().clear();

  // The rate lives in the global scope and answers every scope; the fault only the one it names.
  machine.faults().add(
      {.call = audio_server::FaultCall::get, .status = kAudioHardwareNotRunningError, .scope = kOutput});
  std::string out;
  EXPECT_EQ(machine.get(speakers, {kAudioDevicePropertyNominalSampleRate, kGlobal, 0}, {}, 8, out), 0);
  EXPECT_EQ(machine.get(speakers, {kAudioDevicePropertyNominalSampleRate, kOutput, 0}, {}, 8, out),
            kAudioHardwareNotRunningError);
  machine.faults().clear();

  // Creating and destroying objects has no address: a fault tied to one never fires there.
  machine.faults().add(
      {.call = audio_server::FaultCall::createTap, .status = kAudioHardwareIllegalOperationError, .element = 0});
  hal::TapDescription description;
  description.uuid = hal::Uuid::random();
  AudioObjectID tap = 0;
  // An element of 0 is a stated element, not the same as leaving it unset, so the fault is tied to
  // an address and tap creation passes it by.
  EXPECT_EQ(machine.createTap(description, tap), 0);
}

// Drives the same faults through the JSON verb, where "times" plays the part of the remaining
// count, and checks that a request that makes no sense is refused as a whole.
TEST_F(DefaultMachine, CtlFailTakesIgnoreScopeAndElementAndRefusesWhatCannotApply) {
  using nlohmann::json;
  const auto headset = device("USBHeadsetDevice");
  audio_server::runCtlVerb(machine, {{"verb", "fail"},
                            {"call", "set"},
                            {"ignore", true},
                            {"selector", kAudioDevicePropertyVolumeScalar},
                            {"scope", kOutput},
                            {"element", 2},
                            {"object", headset},
                            {"times", 1}});
  // Element 1 misses the fault and is stored without using up its single hit. The next write, to
  // element 2, also answers 0 but is dropped.
  EXPECT_EQ(machine.set(headset, {kAudioDevicePropertyVolumeScalar, kOutput, 1}, audio_server::bytesOf(0.5F)), 0);
  EXPECT_EQ(machine.set(headset, {kAudioDevicePropertyVolumeScalar, kOutput, 2}, audio_server::bytesOf(0.5F)), 0);
  EXPECT_EQ(read<float>(headset, kAudioDevicePropertyVolumeScalar, kOutput, 1), 0.5F);
  EXPECT_EQ(read<float>(headset, kAudioDevicePropertyVolumeScalar, kOutput, 2), 1.0F);
  EXPECT_TRUE(machine.faults().empty());

  // In order: ignore on a call that is not a write, ignore together with a status, an element and
  // then a scope on calls that have no address, and elements that are negative or fractional.
  const json refused[] = {
      {{"verb", "fail"}, {"call", "get"}, {"ignore", true}},
      {{"verb", "fail"}, {"call", "set"}, {"ignore", true}, {"status", 5}},
      {{"verb", "fail"}, {"call", "create_tap"}, {"status", 5}, {"element", 0}},
      {{"verb", "fail"}, {"call", "destroy_aggregate"}, {"status", 5}, {"scope", kOutput}},
      {{"verb", "fail"}, {"call", "set"}, {"status", 5}, {"element", -1}},
      {{"verb", "fail"}, {"call", "set"}, {"status", 5}, {"element", 1.5}},
  };
  for (const auto& request : refused) {
    EXPECT_THROW(audio_server::runCtlVerb(machine, request), audio_server::CtlError) << request.dump();
  }
  // A refused request must throw before it adds anything, or a half-read fault would disturb later
  // calls.
  EXPECT_TRUE(machine.faults().empty());
}

TEST(FaultNames, RoundTripAndRefuseUnknownCalls) {
  for (const char* name :
       {"get", "get_size", "set", "has", "settable", "get_string", "create_tap", "destroy_tap",
        "create_aggregate", "destroy_aggregate", "add_listener", "translate_pid"}) {
    // The lookup yields an empty result for an unknown name, so it is asserted before it is
    // dereferenced.
    const auto call = audio_server::faultCallNamed(name);
    ASSERT_TRUE(call) << name;
    EXPECT_EQ(audio_server::faultCallName(*call), name);
  }
  // A name that merely starts with a known one does not count; the whole text has to match.
  EXPECT_FALSE(audio_server::faultCallNamed("getx"));
}

}  // namespace
