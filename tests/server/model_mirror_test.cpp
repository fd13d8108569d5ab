// The model following a PipeWire graph: IDs, order of changes, notifications,
// and clients' writes handed to the engine instead of the model.
#include "server/engines/pipewire/model_mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/model/property.h"

namespace {

using namespace audio_server;
using namespace audio_server::pw;
using Ids = std::vector<std::uint32_t>;

// Listeners in these tests are registered at the global scope, while mute and volume are read at
// the output scope.
constexpr auto kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr auto kOutput = kAudioObjectPropertyScopeOutput;

// The tests edit graph, hand it to mirror.apply, then look at machine. The members persist through
// one test, so an apply is compared with what the previous one left behind, and the steps of a
// test cannot be reordered freely.
class MirrorTest : public ::testing::Test {
 protected:
  // A sink (stereo) and a source (mono) with their ports.
  MirrorTest() {
    // With no forced rate, this is the rate each device reports.
    graph.clockRate = 48000;
    addNode(30, 100, "Audio/Sink", "speakers", 2, 0);
    addNode(31, 101, "Audio/Source", "mic", 0, 1);
    graph.defaultSink = "speakers";
    graph.defaultSource = "mic";
  }

  // An output stream of client 5, the process 4242 (not yet running).
  NodeState appStream() {
    // The PID comes from the client entry, not from the stream: the stream's clientId 5 leads to
    // 4242. Without this entry the mirror could not tell which process is playing.
    graph.clients[5] = {pid_t{4242}, "org.example.app", "app"};
    NodeState stream;
    stream.serial = 200;
    stream.mediaClass = "Stream/Output/Audio";
    stream.clientId = 5;
    stream.infoSeen = true;
    return stream;
  }

  // Inputs are numbered before outputs. Node 30 with two inputs gets ports 3000 and 3001, both
  // inputs; node 31 with one output gets port 3100. The node's name becomes the device's UID and
  // its description the device's name.
  void addNode(std::uint32_t id, std::uint64_t serial, const char* mediaClass, const char* name,
               std::uint32_t inPorts, std::uint32_t outPorts) {
    NodeState n;
    n.serial = serial;
    n.mediaClass = mediaClass;
    n.name = name;
    n.description = std::string("The ") + name;
    n.infoSeen = true;
    graph.nodes[id] = n;
    // Multiplying by 100 keeps the port keys of different nodes apart as long as a node has at
    // most 100 ports.
    for (std::uint32_t i = 0; i < inPorts + outPorts; ++i)
      graph.ports[id * 100 + i] = {id, i < inPorts, false};
  }

  // The ports go with the node, since an entry left behind would still point at an id that a later
  // addNode may take again.
  void removeNode(std::uint32_t id) {
    graph.nodes.erase(id);
    std::erase_if(graph.ports, [id](const auto& port) { return port.second.node == id; });
  }

  // The returned listener ID is what fired() reports, so tests can compare notices with the values
  // they got here.
  std::uint32_t listen(AudioObjectID object, std::uint32_t selector) {
    std::uint32_t id = 0;
    EXPECT_EQ(machine.addListener(object, {selector, kGlobal, 0}, 1, id), 0);
    return id;
  }

  // Taking the notices empties the queue, so each call returns what was raised since the last one,
  // in the order it was raised. A test that skips a call will find the older notices in its next
  // comparison.
  Ids fired() {
    Ids ids;
    for (const auto& notice : machine.takeNotices()) ids.push_back(notice.listenerId);
    return ids;
  }

  // Returns 0 when no device has the UID, so a test must check for 0 before using the result as an
  // object.
  AudioObjectID device(const std::string& uid) const {
    const auto ids = machine.devicesWithUID(uid);
    return ids.empty() ? 0 : ids.front();
  }

  // The buffer of 64 bytes is ample for the numbers read here. T must match the property's own
  // type, as the bytes are turned into T without conversion: a rate needs double, a flag uint32_t.
  template <class T>
  T read(AudioObjectID object, std::uint32_t selector, std::uint32_t scope = kGlobal) {
    std::string out;
    EXPECT_EQ(machine.get(object, {selector, scope, 0}, {}, 64, out), 0);
    return valueOf<T>(out);
  }

  Machine machine;
  // Holds on to machine, so it must be declared after it: members are built in this order and
  // destroyed in reverse.
  ModelMirror mirror{machine};
  Graph graph;
};

TEST_F(MirrorTest, DevicesDefaultsAndControlsReadAsTheGraphSays) {
  graph.nodes[30].mute = true;
  // The graph holds linear gains, the model a scalar on a cubic scale: 0.5 * 0.5 * 0.5 = 0.125, so
  // a gain of 0.125 must read as 0.5.
  graph.nodes[30].channelVolumes = {0.125F, 0.125F};
  graph.nodes[30].running = true;
  mirror.apply(graph);
  const auto speakers = device("speakers");
  const auto mic = device("mic");
  ASSERT_NE(speakers, 0U);
  ASSERT_NE(mic, 0U);
  EXPECT_EQ(machine.devices(), (Ids{speakers, mic}));
  EXPECT_EQ(machine.object(speakers)->text(kAudioObjectPropertyName), "The speakers");
  EXPECT_EQ(machine.object(speakers)->channels(kOutput), 2U);
  EXPECT_EQ(machine.object(mic)->channels(kAudioObjectPropertyScopeInput), 1U);
  EXPECT_EQ(machine.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice), speakers);
  EXPECT_EQ(machine.defaultDevice(kAudioHardwarePropertyDefaultInputDevice), mic);
  EXPECT_EQ(read<std::uint32_t>(speakers, kAudioDevicePropertyMute, kOutput), 1U);
  EXPECT_NEAR(read<float>(speakers, kAudioDevicePropertyVolumeScalar, kOutput), 0.5F, 1e-6);
  EXPECT_EQ(read<std::uint32_t>(speakers, kAudioDevicePropertyDeviceIsRunningSomewhere), 1U);
  EXPECT_EQ(read<double>(speakers, kAudioDevicePropertyNominalSampleRate), 48000.0);
  EXPECT_EQ(mirror.serialOf(speakers), 100U);
  // An ID the mirror did not hand out gives an empty optional, not a serial of 0.
  EXPECT_EQ(mirror.serialOf(999), std::nullopt);
}

// Each step changes one thing and compares the whole list of notices, so an extra or repeated
// notice fails as surely as a missing one.
TEST_F(MirrorTest, EveryChangeCallsItsListenersOnceAndAnUnchangedGraphNone) {
  mirror.apply(graph);
  const auto speakers = device("speakers");
  const auto mute = listen(speakers, kAudioDevicePropertyMute);
  const auto volume = listen(speakers, kAudioDevicePropertyVolumeScalar);
  const auto rate = listen(speakers, kAudioDevicePropertyNominalSampleRate);
  const auto running = listen(speakers, kAudioDevicePropertyDeviceIsRunningSomewhere);
  const auto defaultOut = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  const auto list = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);

  // The first apply ran before any listener existed. This one brings the same graph again and must
  // find no difference to report.
  mirror.apply(graph);
  EXPECT_EQ(fired(), Ids{}) << "nothing changed";

  graph.nodes[30].mute = true;
  mirror.apply(graph);
  EXPECT_EQ(fired(), Ids{mute});
  graph.nodes[30].channelVolumes = {0.5F, 0.5F};
  mirror.apply(graph);
  EXPECT_EQ(fired(), Ids{volume});
  // The forced rate wins over the clock rate, which stays 48000, so the device goes from 48000 to
  // 96000.
  graph.forceRate = 96000;
  mirror.apply(graph);
  EXPECT_EQ(fired(), Ids{rate});
  graph.nodes[30].running = true;
  mirror.apply(graph);
  EXPECT_EQ(fired(), Ids{running});
  // The new node and the new default arrive in one apply. defaultOut was registered before list,
  // yet list is expected first, so the order follows the changes and not the registrations. A
  // listener told of the default can then already look the device up.
  addNode(32, 102, "Audio/Sink", "headphones", 2, 0);
  graph.defaultSink = "headphones";
  mirror.apply(graph);
  EXPECT_EQ(fired(), (Ids{list, defaultOut})) << "the device exists before it becomes the default";
  EXPECT_EQ(machine.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice), device("headphones"));
}

TEST_F(MirrorTest, AGoneNodeTurnsNotAliveThenLeavesAndItsIdIsNeverReused) {
  mirror.apply(graph);
  const auto speakers = device("speakers");
  const auto alive = listen(speakers, kAudioDevicePropertyDeviceIsAlive);
  const auto list = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  const auto defaultOut = listen(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);

  // The node and the default naming it go in the same apply, so one pass has to raise all three
  // notices.
  removeNode(30);
  graph.defaultSink.clear();
  mirror.apply(graph);
  const auto notices = fired();
  // Stops the test before the fixed positions below are read from a list that is too short.
  ASSERT_GE(notices.size(), 2U);
  EXPECT_EQ(notices[0], alive);
  EXPECT_EQ(notices[1], list);
  EXPECT_EQ(machine.object(speakers), nullptr);
  EXPECT_EQ(machine.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice), 0U);
  // Searched for rather than indexed: the test fixes the places of the first two notices but
  // leaves open where this one comes.
  EXPECT_NE(std::find(notices.begin(), notices.end(), defaultOut), notices.end());

  // PipeWire reuses the global id; the serial is new, and so is the model's ID.
  addNode(30, 103, "Audio/Sink", "speakers", 2, 0);
  mirror.apply(graph);
  const auto again = device("speakers");
  EXPECT_NE(again, 0U);
  EXPECT_NE(again, speakers);
  // The new ID must be above the mic's as well, so IDs go on rising and a client holding the old
  // one cannot reach the new device by accident.
  EXPECT_GT(again, device("mic"));
}

// Three ways to have no default: a name no node has, an empty name, and a sink that is in the
// graph but has no ports yet. The input default must still be set, which shows the fault stays
// with the one direction.
TEST_F(MirrorTest, ADefaultNamingNoUsableDeviceIsNone) {
  const struct {
    const char* name;
    bool portsFirst;
  } cases[] = {{"nonexistent", true}, {"", true}, {"speakers", false}};
  // A new machine and mirror for each case, so a default set by one case cannot pass for the
  // result of the next.
  for (const auto& c : cases) {
    Machine fresh;
    ModelMirror m(fresh);
    Graph g = graph;
    g.defaultSink = c.name;
    if (!c.portsFirst) std::erase_if(g.ports, [](const auto& port) { return port.second.node == 30; });
    m.apply(g);
    EXPECT_EQ(fresh.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice), 0U) << c.name;
    EXPECT_NE(fresh.defaultDevice(kAudioHardwarePropertyDefaultInputDevice), 0U);
  }
  // Once the sink has its ports it becomes the default.
  Machine fresh;
  // The same mirror sees both graphs, first without and then with the sink's ports. The default
  // name does not change between them, so the mirror must resolve it again when the ports arrive.
  ModelMirror m(fresh);
  Graph g = graph;
  std::erase_if(g.ports, [](const auto& port) { return port.second.node == 30; });
  m.apply(g);
  m.apply(graph);
  EXPECT_EQ(fresh.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice),
            fresh.devicesWithUID("speakers")[0]);
  EXPECT_EQ(fresh.object(fresh.devicesWithUID("speakers")[0])->channels(kOutput), 2U);
}

TEST_F(MirrorTest, ProcessesFollowTheirStreams) {
  // Kept as a copy, because the entry in the graph is later changed and erased and the same stream
  // is needed again.
  const NodeState stream = appStream();
  graph.nodes[60] = stream;
  mirror.apply(graph);
  const auto process = machine.processWithPID(4242);
  ASSERT_NE(process, 0U);
  EXPECT_EQ(machine.object(process)->text(kAudioProcessPropertyBundleID), "org.example.app");
  // A stream that is not running is enough for a process object to exist; its running flags are a
  // separate matter.
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningOutput), 0U);
  const auto output = listen(process, kAudioProcessPropertyIsRunningOutput);
  const auto runningAny = listen(process, kAudioProcessPropertyIsRunning);
  const auto list = listen(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);

  graph.nodes[60].running = true;
  mirror.apply(graph);
  // One change of the stream alters two properties of the process, the general flag and the one
  // for output, and each listener is called once.
  EXPECT_EQ(fired(), (Ids{runningAny, output}));

  graph.nodes.erase(60);
  mirror.apply(graph);
  // The process goes with its last stream. Its own listeners are not called although it was
  // running; just the list changes.
  EXPECT_EQ(fired(), Ids{list});
  EXPECT_EQ(machine.processWithPID(4242), 0U);

  // The same PID playing again is a new process object.
  graph.nodes[61] = stream;
  graph.nodes[61].serial = 201;
  mirror.apply(graph);
  EXPECT_NE(machine.processWithPID(4242), 0U);
  EXPECT_NE(machine.processWithPID(4242), process);
}

TEST_F(MirrorTest, AKeptProcessStaysBetweenItsStreamsWithItsObjectAndLeavesWhenLetGo) {
  NodeState stream = appStream();
  stream.running = true;
  graph.nodes[60] = stream;
  // The second argument names the PIDs to keep. It is given anew with each apply and is not
  // remembered from the last one.
  mirror.apply(graph, {4242});
  const auto process = machine.processWithPID(4242);
  ASSERT_NE(process, 0U);

  graph.nodes.erase(60);
  mirror.apply(graph, {4242});
  EXPECT_EQ(machine.processWithPID(4242), process);
  // With its stream gone the kept object must fall back to not running, or it would show the state
  // of a stream that no longer exists.
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningOutput), 0U);
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunning), 0U);

  graph.nodes[61] = stream;
  graph.nodes[61].serial = 201;
  mirror.apply(graph, {4242});
  EXPECT_EQ(machine.processWithPID(4242), process) << "the next stream is the same process";
  EXPECT_EQ(read<std::uint32_t>(process, kAudioProcessPropertyIsRunningOutput), 1U);

  // Kept is not made: a PID never seen playing gets no object.
  mirror.apply(graph, {4242, 5151});
  EXPECT_EQ(machine.processWithPID(5151), 0U);

  graph.nodes.erase(61);
  // Without the argument no PID is kept, and as the stream has gone too, nothing holds the object
  // any longer.
  mirror.apply(graph);
  EXPECT_EQ(machine.processWithPID(4242), 0U);
}

// The server's aggregates are no nodes it mirrors, yet they run in the same
// graph: they read its one rate, and their node's while a recorder runs it.
TEST_F(MirrorTest, AnAggregateReadsTheGraphsRateAndItsListenersHearEachChange) {
  mirror.apply(graph);
  AudioObjectID aggregate = 0;
  // Made in the machine directly, so the mirror has no graph node of its own for it and must still
  // update its rate.
  ASSERT_EQ(machine.addAggregate(nlohmann::json{{"name", "Agg"}, {"uid", "agg"}}, aggregate), 0);
  ASSERT_EQ(read<double>(aggregate, kAudioDevicePropertyNominalSampleRate), 48000.0);
  const auto rate = listen(aggregate, kAudioDevicePropertyNominalSampleRate);
  // Shows whether the graph's rate changed or just the aggregate's: it fires when the devices
  // follow a new rate and stays silent when the aggregate alone moves.
  const auto speakersRate = listen(device("speakers"), kAudioDevicePropertyNominalSampleRate);
  addNode(40, 300, "Audio/Source/Virtual", "agg", 2, 2);
  // Tells the mirror which node stands for the aggregate. The rows that pass an empty map leave it
  // with the graph's rate alone.
  const std::map<AudioObjectID, std::uint32_t> realised{{aggregate, 40}};

  const struct {
    const char* what;
    double clockRate;
    double forceRate;
    bool nodeRunning;
    std::optional<double> nodeFormat;
    std::map<AudioObjectID, std::uint32_t> nodes;
    double expected;
    Ids fired;
  } cases[] = {
      {"forced", 48000, 44100, false, std::nullopt, {}, 44100, {speakersRate, rate}},
      {"forced, its node known", 48000, 96000, false, std::nullopt, realised, 96000, {speakersRate, rate}},
      {"unforced: the clock rate", 48000, 0, false, std::nullopt, realised, 48000, {speakersRate, rate}},
      {"a recorder runs its node at another rate", 48000, 0, true, 44100, realised, 44100, {rate}},
      {"the same node unknown: the graph's rate", 48000, 0, true, 44100, {}, 48000, {rate}},
      {"a new clock rate", 96000, 0, false, std::nullopt, realised, 96000, {speakersRate, rate}},
      {"nothing changed", 96000, 0, false, std::nullopt, realised, 96000, {}},
  };
  // The rows build on each other, so their order matters: the expected notices are the difference
  // from the row before. In the fourth row the aggregate goes from 48000 to 44100 while the
  // speakers stay at 48000, so rate fires alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    graph.clockRate = c.clockRate;
    graph.forceRate = c.forceRate;
    graph.nodes[40].running = c.nodeRunning;
    graph.nodes[40].formatRate = c.nodeFormat;
    mirror.apply(graph, {}, c.nodes);
    EXPECT_EQ(read<double>(aggregate, kAudioDevicePropertyNominalSampleRate), c.expected);
    EXPECT_EQ(fired(), c.fired);
  }
  // Node 40 is named like the aggregate's UID, so a device mirrored from it would appear here as a
  // second ID.
  EXPECT_EQ(machine.devicesWithUID("agg"), Ids{aggregate}) << "its node is no device of its own";
}

// Records the writes the model hands over.
struct RecordingWriter : PropertyWriter {
  OSStatus write(AudioObjectID object, const AudioObjectPropertyAddress& address,
                 std::string_view data) override {
    // The data is copied because the view is valid just for the length of the call. The write is
    // recorded before the answer is given, so a refused write is in the list too.
    writes.push_back({object, address.mSelector, std::string(data)});
    return answer;
  }
  struct Write {
    AudioObjectID object;
    std::uint32_t selector;
    std::string data;
  };
  std::vector<Write> writes;
  OSStatus answer = 0;
};

TEST_F(MirrorTest, WritesGoToTheEngineAfterFaultsAndChecksAndLeaveTheModelAlone) {
  mirror.apply(graph);
  RecordingWriter writer;
  machine.setWriter(&writer);
  const auto speakers = device("speakers");
  const AudioObjectPropertyAddress mute{kAudioDevicePropertyMute, kOutput, 0};

  ASSERT_EQ(machine.set(speakers, mute, bytesOf(1U)), 0);
  ASSERT_EQ(writer.writes.size(), 1U);
  EXPECT_EQ(writer.writes[0].object, speakers);
  EXPECT_EQ(writer.writes[0].selector, kAudioDevicePropertyMute);
  // An accepted write changes nothing by itself; the property still reads what the last applied
  // graph said.
  EXPECT_EQ(read<std::uint32_t>(speakers, kAudioDevicePropertyMute, kOutput), 0U) << "the engine decides";

  // The engine's refusal is the caller's answer.
  writer.answer = kAudioHardwareIllegalOperationError;
  EXPECT_EQ(machine.set(speakers, {kAudioDevicePropertyNominalSampleRate, kGlobal, 0}, bytesOf(1.0)),
            kAudioHardwareIllegalOperationError);
  // The refused rate write was recorded as well and would spoil the checks for an empty list
  // below.
  writer.writes.clear();

  // What the model refuses never reaches the engine.
  const struct {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::string data;
    OSStatus status;
  } refused[] = {
      {999, mute, bytesOf(1U), kAudioHardwareBadObjectError},
      {speakers, mute, std::string(2, '\0'), kAudioHardwareBadPropertySizeError},
      {speakers,
       {kAudioDevicePropertyDeviceIsAlive, kGlobal, 0},
       bytesOf(0U),
       kAudioHardwareIllegalOperationError},
      {speakers, {kAudioDevicePropertyDeviceUID, kGlobal, 0}, "x", kAudioHardwareIllegalOperationError},
      {speakers, {kAudioTapPropertyFormat, kGlobal, 0}, bytesOf(0U), kAudioHardwareUnknownPropertyError},
  };
  for (const auto& r : refused) EXPECT_EQ(machine.set(r.object, r.address, r.data), r.status);
  EXPECT_TRUE(writer.writes.empty());

  // An injected fault still comes first.
  Fault fault;
  fault.call = FaultCall::set;
  fault.status = kAudioHardwareNotRunningError;
  machine.faults().add(fault);
  // The write itself is valid and the writer would still answer with an illegal operation, so this
  // status can come from the fault alone.
  EXPECT_EQ(machine.set(speakers, mute, bytesOf(1U)), kAudioHardwareNotRunningError);
  EXPECT_TRUE(writer.writes.empty());
  // The machine belongs to the fixture and outlives the local writer, so the pointer is taken back
  // before the writer goes.
  machine.setWriter(nullptr);
}

}  // namespace
