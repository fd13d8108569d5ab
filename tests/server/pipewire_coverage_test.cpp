// What the model's taps ask of a PipeWire graph: which streams feed which tap
// ports, which streams are kept off their sinks, which aggregates are recorded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "server/engines/pipewire/coverage.h"

namespace {

using namespace audio_server;
using namespace audio_server::pw;
using Links = std::set<PortPair>;

// Ports are numbered node * 10 + index, so a link reads as its two nodes.
class CoverageTest : public ::testing::Test {
 protected:
  // The port numbers used below follow from here: the players send from 300, 301 and 310, the tap
  // takes in at 400 and 401 and gives out its monitor at 402 and 403, the feed takes in at 700 and
  // 701, and the aggregate gives out at 500 and 501.
  CoverageTest() {
    addNode(20, "Audio/Sink", {{true, "FL"}, {true, "FR"}});
    addStream(30, 3000, {"FL", "FR"});  // a stereo player
    addStream(31, 3100, {"MONO"});      // a mono player
    player = processOf(3000);
    monoPlayer = processOf(3100);
    addNode(kTapNode, "", {{true, "FL"}, {true, "FR"}, {false, "FL", true}, {false, "FR", true}});
    // An aggregate is two nodes: the feed its taps link into, and the source recorders link from.
    addNode(kFeedNode, "Tavrin/Feed", {{true, "FL"}, {true, "FR"}});
    addNode(kAggregateNode, "Audio/Source", {{false, "FL"}, {false, "FR"}});
  }

  // The defaults describe a plain output, so a stream's port needs just its channel.
  struct Port {
    bool input = false;
    std::string channel;
    bool monitor = false;
  };

  void addNode(std::uint32_t id, const char* mediaClass, const std::vector<Port>& ports) {
    NodeState node;
    node.mediaClass = mediaClass;
    node.infoSeen = true;
    graph.nodes[id] = node;
    for (std::uint32_t i = 0; i < ports.size(); ++i) {
      graph.ports[id * 10 + i] = PortState{id, ports[i].input, ports[i].monitor, ports[i].channel};
    }
  }

  // The client's id is the node's plus 1000, so stream 30 belongs to client 1030. The PID is
  // reached through that client, and erasing it makes the stream's process unknown.
  void addStream(std::uint32_t id, pid_t pid, const std::vector<std::string>& channels) {
    std::vector<Port> ports;
    for (const auto& channel : channels) ports.push_back({false, channel});
    addNode(id, "Stream/Output/Audio", ports);
    graph.nodes[id].clientId = id + 1000;
    graph.clients[id + 1000].pid = pid;
  }

  AudioObjectID processOf(pid_t pid) {
    ProcessParams params;
    params.pid = pid;
    return machine.addProcess(params);
  }

  AudioObjectID tap(std::vector<AudioObjectID> processes, bool exclusive,
                    hal::TapMuteBehavior mute = hal::TapMuteBehavior::unmuted, bool mono = false) {
    hal::TapDescription description;
    description.uuid = hal::Uuid::random();
    description.processes = std::move(processes);
    description.exclusive = exclusive;
    description.mono = mono;
    description.muteBehavior = mute;
    AudioObjectID id = 0;
    EXPECT_EQ(machine.addTap(description, std::nullopt, id), 0);
    // Every tap made here shares one node, so the links of several taps fall together in one set
    // and show their union.
    nodes.taps[id] = kTapNode;
    return id;
  }

  AudioObjectID aggregate(AudioObjectID tapID) {
    // The braces matter: the innermost pair makes an object with a uid, the next one the list
    // holding it. With one level less, taps would be an object and not a list.
    const nlohmann::json description{
        {"name", "Agg"},
        {"uid", "agg"},
        {"taps", {{{"uid", machine.object(tapID)->text(kAudioTapPropertyUID)}}}}};
    AudioObjectID id = 0;
    EXPECT_EQ(machine.addAggregate(description, id), 0);
    nodes.aggregates[id] = kAggregateNode;
    nodes.feeds[id] = kFeedNode;
    return id;
  }

  // Worked out afresh from the graph, the model and the node map at each call, so a test can
  // change one of them and ask again.
  Coverage coverage() const { return coverageOf(graph, machine, nodes); }

  static constexpr std::uint32_t kTapNode = 40;
  static constexpr std::uint32_t kAggregateNode = 50;
  static constexpr std::uint32_t kFeedNode = 70;
  Graph graph;
  Machine machine;
  RealisedNodes nodes;
  AudioObjectID player = 0;
  AudioObjectID monoPlayer = 0;
};

const Links kStereoIntoTap{{300, 400}, {301, 401}};
// The mono player's one port feeds both sides of the tap.
const Links kMonoIntoTap{{310, 400}, {310, 401}};

TEST_F(CoverageTest, TheListedProcessesOrAllButThemFeedTheTapChannelByChannel) {
  struct Case {
    const char* what;
    bool exclusive;
    std::vector<AudioObjectID> listed;
    Links links;
  };
  const std::vector<Case> cases{
      {"exclusive, none listed: every stream", true, {}, {{300, 400}, {301, 401}, {310, 400}, {310, 401}}},
      {"exclusive, the stereo player left out", true, {player}, kMonoIntoTap},
      {"only the stereo player", false, {player}, kStereoIntoTap},
      {"only a process that has no stream",
       false,
       {machine.addProcess(ProcessParams{4000, "", true, false})},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AudioObjectID id = tap(c.listed, c.exclusive);
    EXPECT_EQ(coverage().links, c.links);
    // Removed before the next case, whose links would otherwise be joined with this tap's.
    ASSERT_TRUE(machine.removeObject(id));
  }
}

TEST_F(CoverageTest, AMonoTapTakesEveryChannelIntoItsOne) {
  // Turns the tap's node into a mono one by leaving it a single input. The tap lists the mono
  // player as excluded, so the links come from the stereo player, both sides into port 400.
  graph.ports.erase(401);
  graph.ports[400].channel = "MONO";
  tap({monoPlayer}, true, hal::TapMuteBehavior::unmuted, true);
  EXPECT_EQ(coverage().links, (Links{{300, 400}, {301, 400}}));
}

TEST_F(CoverageTest, AStreamWhoseProcessIsNotKnownIsCoveredOnlyByAnExclusiveTap) {
  graph.clients.erase(1030);  // the stereo player's client has not said its PID yet
  tap({}, false);
  tap({monoPlayer}, false);
  // The tap with an empty list covers nothing, and the second covers the player it names. Neither
  // can claim stream 30, whose PID is missing.
  EXPECT_EQ(coverage().links, kMonoIntoTap);
  tap({monoPlayer}, true);
  // The new tap leaves out the mono player, whose links still come from the tap before it. The two
  // links of stream 30 are what it adds, since an unknown process is not on its list of
  // exclusions.
  EXPECT_EQ(coverage().links, (Links{{300, 400}, {301, 401}, {310, 400}, {310, 401}}));
}

TEST_F(CoverageTest, TheAggregateIsFedFromItsTapsMonitorAndRecordedWhileALinkLeavesIt) {
  const AudioObjectID id = aggregate(tap({player}, false));
  Coverage c = coverage();
  // Each count is 0 or 1 in a set, so a sum of 2 means both links are there: left to left and
  // right to right.
  EXPECT_EQ(c.links.count({402, 700}) + c.links.count({403, 701}), 2U);
  EXPECT_EQ(c.links.count({402, 701}), 0U);
  // Nothing goes into the source itself: it has output ports only.
  for (const auto& link : c.links) EXPECT_NE(graph.ports.at(link.second).node, kAggregateNode);
  EXPECT_FALSE(c.recorded.at(id));
  // The taps' links into the feed are no recording.
  graph.links[800] = LinkState{kTapNode, 402, kFeedNode, 700};
  EXPECT_FALSE(coverage().recorded.at(id));
  // Node 60 is not in the graph; a link that starts at the aggregate's node is enough to call it
  // recorded.
  graph.links[900] = LinkState{kAggregateNode, 500, 60, 600};
  EXPECT_TRUE(coverage().recorded.at(id));
}

TEST_F(CoverageTest, MuteBehavioursKeepTheCoveredStreamsOffTheirSinks) {
  struct Case {
    hal::TapMuteBehavior mute;
    bool recorded;
    std::set<std::uint32_t> muted;
  };
  const std::vector<Case> cases{
      {hal::TapMuteBehavior::unmuted, true, {}},
      {hal::TapMuteBehavior::muted, false, {30}},
      {hal::TapMuteBehavior::mutedWhenTapped, false, {}},
      {hal::TapMuteBehavior::mutedWhenTapped, true, {30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mute " << static_cast<int>(c.mute) << " recorded " << c.recorded);
    // Loops over copies of the lists, as removing an object changes the machine's own. The taps
    // and aggregates of the last case must go, or their muting would carry over.
    for (const AudioObjectID old : std::vector<AudioObjectID>(machine.taps())) machine.removeObject(old);
    for (const AudioObjectID device : std::vector<AudioObjectID>(machine.devices())) {
      if (machine.object(device)->isAggregate) machine.removeObject(device);
    }
    // Drops the recording link of an earlier case, which would make the aggregate count as
    // recorded in this one.
    graph.links.clear();
    aggregate(tap({player}, false, c.mute));
    if (c.recorded) graph.links[900] = LinkState{kAggregateNode, 500, 60, 600};
    // These are stream nodes, not process objects. Stream 31 is in none of the sets because the
    // tap lists the stereo player alone.
    EXPECT_EQ(coverage().mutedStreams, c.muted);
  }
}

// The rule has a direction: FC feeds FL, but FL does not feed FC. MONO is different, as it both
// feeds a side and is fed by one. RR to FR shows that the side counts and not front or rear.
TEST(ChannelFeeds, SidesMeetTheirSideAndMonoOrCentreMeetsAll) {
  struct Case {
    const char* from;
    const char* to;
    bool feeds;
  };
  const Case cases[] = {{"FL", "FL", true},   {"FL", "FR", false}, {"RR", "FR", true},  {"MONO", "FR", true},
                        {"FR", "MONO", true}, {"FC", "FL", true},  {"LFE", "FR", true}, {"FL", "FC", false}};
  for (const Case& c : cases) EXPECT_EQ(channelFeeds(c.from, c.to), c.feeds) << c.from << " -> " << c.to;
}

}  // namespace
