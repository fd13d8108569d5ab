// How a PipeWire graph reads as audio objects: the pure mapping functions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "server/engines/pipewire/graph_mapping.h"
#include "server/engines/pipewire/relayed_process.h"

namespace {

using namespace audio_server::pw;

// Every node built here counts as fully announced. infoSeen has to be true because devicesOf
// leaves out a node whose info has not arrived; a test that wants the other case clears the flag
// afterwards. Client, ports, rate and running state keep their defaults until a test sets them.
NodeState node(std::uint64_t serial, std::string mediaClass, std::string name, std::string description = {}) {
  NodeState n;
  n.serial = serial;
  n.mediaClass = std::move(mediaClass);
  n.name = std::move(name);
  n.description = std::move(description);
  n.infoSeen = true;
  return n;
}

// The order of the two steps matters: channels 0.0 and 0.25 average to 0.125, whose cube root is
// 0.5, while averaging the roots would give about 0.315. Negative input is expected to end at 0,
// and nothing caps the result at 1.
TEST(PipeWireMapping, VolumeScalarIsTheCubeRootOfTheAverageLinearVolume) {
  const struct {
    std::vector<float> linear;
    float scalar;
  } cases[] = {
      {{}, 1.0F},             // no Props yet: full volume
      {{1.0F, 1.0F}, 1.0F},   //
      {{0.125F}, 0.5F},       // what wpctl shows as 0.50
      {{0.0F, 0.25F}, 0.5F},  // channels averaged first
      {{0.0F, 0.0F}, 0.0F},   //
      {{8.0F}, 2.0F},         // above unity stays above unity
      {{-1.0F}, 0.0F},        // nonsense never makes a NaN
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(volumeScalar(c.linear), c.scalar, 1e-6) << ::testing::PrintToString(c.linear);
  }
}

// Writing clamps to 0..1 before cubing, so 1.5 becomes 1.0 and -0.25 becomes 0.0. Reading does not
// cap at 1, so the two functions are inverses only inside that range.
TEST(PipeWireMapping, LinearVolumeCubesTheClampedScalarAndReadsBack) {
  const struct {
    float scalar;
    float linear;
  } cases[] = {{0.5F, 0.125F}, {1.0F, 1.0F}, {0.0F, 0.0F}, {1.5F, 1.0F}, {-0.25F, 0.0F}};
  for (const auto& c : cases) EXPECT_NEAR(linearVolume(c.scalar), c.linear, 1e-6) << c.scalar;
  // Two equal channels average to the value of one, so the scalar must come back: 0.3 is written
  // as 0.027 and read as 0.3. The tolerance is wider than above because both the cubing and the
  // root round.
  for (const float scalar : {0.05F, 0.3F, 0.77F, 0.999F}) {
    EXPECT_NEAR(volumeScalar({linearVolume(scalar), linearVolume(scalar)}), scalar, 1e-5) << scalar;
  }
}

// Order and fractions survive parsing, and a zero is dropped without losing its neighbours. An
// empty text and an empty list both give an empty vector, the same state in which rateAllowed
// falls back to the graph's own rate.
TEST(PipeWireMapping, RateListsReadAsTheSettingsMetadataWritesThem) {
  const struct {
    const char* text;
    std::vector<double> rates;
  } cases[] = {
      {"[ 44100, 48000, 96000 ]", {44100, 48000, 96000}},
      {"[ 44100 48000 ]", {44100, 48000}},  // SPA JSON needs no commas
      {"[ ]", {}},
      {"", {}},
      {"[ 0, 48000 ]", {48000}},  // zero is no rate
      {"[ 22050.5 ]", {22050.5}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRates(c.text), c.rates) << c.text;
}

// Only a JSON object whose "name" is a string yields a name. Text that is no JSON, another JSON
// type, a missing key and a cut-off object all give nullopt, so a caller has one failure case to
// handle and no exception.
TEST(PipeWireMapping, DefaultNodeValuesReadBackAndRejectWhatIsNoName) {
  EXPECT_EQ(defaultNodeName(R"({"name":"speakers"})"), "speakers");
  for (const char* bad : {"", "speakers", "{}", R"({"name":3})", R"(["name"])", "{\"name\":"}) {
    EXPECT_EQ(defaultNodeName(bad), std::nullopt) << bad;
  }
  // The second name holds quotes and a backslash, so it survives the round trip only if
  // defaultNodeValue escapes them when it writes the JSON.
  for (const char* name : {"alsa_output.pci-0000_00_1f.3.analog-stereo", "a \"quoted\" \\ name", "ünïcode"}) {
    EXPECT_EQ(defaultNodeName(defaultNodeValue(name)), name);
  }
}

// The same node is read three times while one fact changes at a time. Idle, its 44100 is ignored
// in favour of the graph's 48000; running, its own 44100 counts; a forced 96000 then wins although
// the node still runs with its format.
TEST(PipeWireMapping, ANodeRunsAtTheForcedRateElseItsFormatWhileRunningElseTheGraphs) {
  Graph graph;
  graph.clockRate = 48000;
  NodeState n = node(1, "Audio/Sink", "s");
  n.formatRate = 44100;
  EXPECT_EQ(nodeRate(n, graph), 48000) << "an idle node's last format is no rate in force";
  n.running = true;
  EXPECT_EQ(nodeRate(n, graph), 44100);
  graph.forceRate = 96000;
  EXPECT_EQ(nodeRate(n, graph), 96000);
}

// With an empty allowedRates only clockRate passes, so 44100 is refused at first and taken once
// the list names it. The comparison must not round: 44100.5 is refused although 44100 is listed.
TEST(PipeWireMapping, OnlyAllowedRatesAreTaken) {
  Graph graph;
  graph.clockRate = 48000;
  EXPECT_TRUE(rateAllowed(48000, graph)) << "no list: the graph's own rate";
  EXPECT_FALSE(rateAllowed(44100, graph));
  graph.allowedRates = {44100, 48000, 96000};
  EXPECT_TRUE(rateAllowed(44100, graph));
  EXPECT_TRUE(rateAllowed(96000, graph));
  EXPECT_FALSE(rateAllowed(22050, graph));
  EXPECT_FALSE(rateAllowed(44100.5, graph));
}

// Seven nodes go in and three devices come out. The stream, the video source, the node without
// info and the server's own source are left out for four different reasons, so each filter has a
// node of its own here.
TEST(PipeWireMapping, DevicesAreAudioSinksSourcesAndDuplexNodesInSerialOrder) {
  Graph graph;
  // Global ids are reused: the newest node may have the smallest id.
  graph.nodes[40] = node(10, "Audio/Sink", "speakers", "Speakers");
  graph.nodes[41] = node(11, "Audio/Source", "mic", "");
  // This node has the smallest key in the map but the largest serial among the devices, so it
  // comes last in the result only if the sort is by serial rather than by key.
  graph.nodes[7] = node(30, "Audio/Duplex", "interface", "Interface");
  graph.nodes[42] = node(12, "Stream/Output/Audio", "player");
  graph.nodes[43] = node(13, "Video/Source", "camera");
  graph.nodes[44] = node(14, "Audio/Sink", "unseen");
  graph.nodes[44].infoSeen = false;  // its info has not arrived: not a device yet
  // The server's own source (an aggregate's) is in the model already, as the aggregate.
  graph.serverPid = 4242;
  // The exclusion runs from node 45 through its clientId 9 to PID 4242, which equals serverPid.
  // The node has a device class, seen info and a capture port, so nothing else would keep it out
  // of the list.
  graph.clients[9] = {pid_t{4242}, "", "tavrin-audio-server"};
  graph.nodes[45] = node(15, "Audio/Source", "com.example.aggregate", "Aggregate");
  graph.nodes[45].clientId = 9;
  // A port holds its node's ID, whether audio enters the node through it, and whether it is a
  // monitor. Entering ports count as output channels of the device, leaving ones as input
  // channels, and monitors as neither.
  graph.ports[58] = {45, false, false};
  graph.nodes[40].running = true;
  graph.nodes[40].mute = true;
  graph.nodes[40].channelVolumes = {0.125F, 0.125F};
  // A sink: two playback ports and two monitor ports; a source: one capture port.
  graph.ports[50] = {40, true, false};
  graph.ports[51] = {40, true, false};
  graph.ports[52] = {40, false, true};
  graph.ports[53] = {40, false, true};
  graph.ports[54] = {41, false, false};
  graph.ports[55] = {7, true, false};
  graph.ports[56] = {7, false, false};
  graph.ports[57] = {7, false, false};

  const auto devices = devicesOf(graph);
  // An ASSERT rather than an EXPECT, because the indexing below would run past the end of a
  // shorter list.
  ASSERT_EQ(devices.size(), 3U);
  EXPECT_EQ(devices[0].uid, "speakers");
  EXPECT_EQ(devices[0].name, "Speakers");
  EXPECT_EQ(devices[0].node, 40U);
  EXPECT_EQ(devices[0].outputChannels, 2U);
  EXPECT_EQ(devices[0].inputChannels, 0U) << "monitor ports are not capture channels";
  EXPECT_TRUE(devices[0].running);
  EXPECT_TRUE(devices[0].mute);
  EXPECT_NEAR(devices[0].volume, 0.5F, 1e-6);
  EXPECT_EQ(devices[1].uid, "mic");
  EXPECT_EQ(devices[1].name, "mic") << "no description: the node name";
  EXPECT_EQ(devices[1].inputChannels, 1U);
  EXPECT_EQ(devices[1].outputChannels, 0U);
  EXPECT_FALSE(devices[1].mute);
  // The mic has no channelVolumes, which reads as full volume. That value is returned as it is, so
  // an exact comparison works here, unlike the computed 0.5 above.
  EXPECT_EQ(devices[1].volume, 1.0F);
  EXPECT_EQ(devices[2].uid, "interface");
  // Ports 56 and 57 leave the duplex node and port 55 enters it, hence two inputs and one output
  // on the same device.
  EXPECT_EQ(devices[2].inputChannels, 2U);
  EXPECT_EQ(devices[2].outputChannels, 1U);
}

// A stream is tied to a process in two steps, from its clientId to the client and from there to
// the PID. A break in either step drops the stream: client 3 has no PID, and client 99 is not in
// the graph.
TEST(PipeWireMapping, ProcessesGroupStreamsByThePidOfTheirClient) {
  Graph graph;
  graph.clients[1] = {pid_t{100}, "", "firefox-esr"};
  graph.clients[2] = {pid_t{200}, "org.example.Player", "player"};
  graph.clients[3] = {std::nullopt, "", "remote"};  // no PID: not a process of this machine
  auto stream = [&](std::uint32_t id, std::uint64_t serial, const char* mediaClass, std::uint32_t client,
                    bool running) {
    graph.nodes[id] = node(serial, mediaClass, "stream" + std::to_string(id));
    graph.nodes[id].clientId = client;
    graph.nodes[id].running = running;
  };
  // PID 200 owns serials 5 and 10, PID 100 owns 6 and 7. The first process is therefore 200,
  // although its client has the higher ID.
  stream(10, 5, "Stream/Output/Audio", 2, false);
  stream(11, 6, "Stream/Input/Audio", 1, true);
  stream(12, 7, "Stream/Output/Audio", 1, false);
  stream(13, 8, "Stream/Output/Audio", 3, true);
  stream(14, 9, "Stream/Output/Audio", 99, true);  // its client is gone
  stream(15, 10, "Stream/Output/Audio", 2, true);
  graph.nodes[16] = node(11, "Audio/Sink", "sink");  // a device, not a stream
  graph.nodes[16].clientId = 1;

  const auto processes = processesOf(graph);
  // Six streams go in; those of clients 3 and 99 fall away and the other four fold into two
  // processes.
  ASSERT_EQ(processes.size(), 2U);
  // In the order of each PID's first stream.
  EXPECT_EQ(processes[0].pid, 200);
  EXPECT_EQ(processes[0].bundleID, "org.example.Player");
  EXPECT_TRUE(processes[0].running);
  EXPECT_TRUE(processes[0].runningOutput) << "its second output stream runs";
  EXPECT_EQ(processes[1].pid, 100);
  EXPECT_EQ(processes[1].bundleID, "firefox-esr") << "no application.id: the process binary";
  EXPECT_TRUE(processes[1].running) << "its input stream runs";
  EXPECT_FALSE(processes[1].runningOutput) << "its output stream is idle";
}

// The fourth field of a client is the PID its relay named. When set, it replaces the connection's
// own PID, so three clients that all connect from 300 become processes 400, 500 and 300.
TEST(PipeWireMapping, EachPulseApplicationIsTheProcessItsRelayNamesAndOthersStayTheRelays) {
  Graph graph;
  // Two applications served by one pipewire-pulse (PID 300), and a connection of the daemon whose
  // relayed PID was not believed.
  graph.clients[1] = {pid_t{300}, "", "paplay", pid_t{400}};
  graph.clients[2] = {pid_t{300}, "", "chromium", pid_t{500}};
  graph.clients[3] = {pid_t{300}, "", "pipewire", std::nullopt};
  // Each client gets one stream with the client's number as its serial, so the processes come out
  // in the order of clients 1, 2 and 3.
  for (std::uint32_t client = 1; client <= 3; ++client) {
    const std::uint32_t id = 10 + client;
    graph.nodes[id] = node(client, "Stream/Output/Audio", "s" + std::to_string(client));
    graph.nodes[id].clientId = client;
  }
  const auto processes = processesOf(graph);
  ASSERT_EQ(processes.size(), 3U);
  EXPECT_EQ(processes[0].pid, 400);
  EXPECT_EQ(processes[0].bundleID, "paplay");
  EXPECT_EQ(processes[1].pid, 500);
  EXPECT_EQ(processes[1].bundleID, "chromium");
  EXPECT_EQ(processes[2].pid, 300);
  // Node 12 belongs to client 2, so the relayed 500 must win over the connection's 300.
  EXPECT_EQ(streamPid(graph, graph.nodes.at(12)), 500);
}

// The name has to match as a whole: "pipewire-media-session" starts with the right word and is
// still refused. Linux adds " (deleted)" to the link of a running executable whose file was
// replaced, so that form must pass too.
TEST(PipeWireMapping, OnlyPipeWiresOwnExecutableRelaysAnotherProcess) {
  for (const auto& [name, relay] : std::vector<std::pair<std::string, bool>>{{"pipewire", true},
                                                                           {"pipewire-pulse", true},
                                                                           {"pipewire (deleted)", true},
                                                                           {"pipewire-media-session", false},
                                                                           {"pw-play", false},
                                                                           {"python3", false},
                                                                           {"", false}}) {
    EXPECT_EQ(isPipeWireExecutable(name), relay) << name;
  }
  // This test process is no PipeWire: whatever it declares, it speaks for itself only.
  const std::string self = std::to_string(::getpid());
  // The parent's PID is well formed and normally differs from our own, so the refusal below cannot
  // be put down to a bad number.
  const std::string parent = std::to_string(::getppid());
  EXPECT_EQ(relayedProcess(::getpid(), "pipewire-pulse", parent.c_str()), std::nullopt);
  // Nor does a malformed declaration, a missing one or another API name get anywhere.
  for (const char* declared : {"", "0", "-1", "12x", "999999999999"}) {
    // The refused forms are no digits at all, values below 1, trailing text after a number, and a
    // number too large for a 32-bit PID.
    EXPECT_EQ(relayedProcess(::getpid(), "pipewire-pulse", declared), std::nullopt) << declared;
  }
  EXPECT_EQ(relayedProcess(::getpid(), "pipewire-pulse", nullptr), std::nullopt);
  EXPECT_EQ(relayedProcess(::getpid(), "native", self.c_str()), std::nullopt);
  EXPECT_EQ(relayedProcess(::getpid(), nullptr, self.c_str()), std::nullopt);
}

// Each row blanks one more source, so the table shows the whole order of preference. The client's
// application ID beats even the node's own binary, and with no source left the process is still
// listed, with an empty bundle ID.
TEST(PipeWireMapping, BundleIdPrefersApplicationIdThenTheProcessBinary) {
  const struct {
    const char* nodeId;
    const char* clientId;
    const char* nodeBinary;
    const char* clientBinary;
    const char* bundle;
  } cases[] = {
      {"node.id", "client.id", "node-bin", "client-bin", "node.id"},
      {"", "client.id", "node-bin", "client-bin", "client.id"},
      {"", "", "node-bin", "client-bin", "node-bin"},
      {"", "", "", "client-bin", "client-bin"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    Graph graph;
    graph.clients[1] = {pid_t{5}, c.clientId, c.clientBinary};
    graph.nodes[2] = node(1, "Stream/Output/Audio", "s");
    graph.nodes[2].clientId = 1;
    graph.nodes[2].applicationId = c.nodeId;
    graph.nodes[2].applicationBinary = c.nodeBinary;
    const auto processes = processesOf(graph);
    ASSERT_EQ(processes.size(), 1U);
    EXPECT_EQ(processes[0].bundleID, c.bundle);
  }
}

}  // namespace
