// list-devices on the PipeWire engine, judged by pw-dump and pw-metadata.

#include <gtest/gtest.h>

#include <set>

#include "pipewire/pipewire_environment.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using testsupport::Json;
using testsupport::nodeProp;

// Each graph node is paired with the listed entry whose uid equals its node.name. Equal counts
// together with a single match per node leave no room for a listed device that the graph lacks.
TEST_F(PipeWireEngineTest, ListDevicesIsTheGraphsAudioDevices) {
  const Json listed = ok({"list-devices"});
  ASSERT_TRUE(listed.is_array()) << listed;
  const auto graph = testsupport::dumpGraph(*pw);
  auto defaults = testsupport::readMetadata(*pw, "default");
  const std::string defaultSink = testsupport::nameInValue(defaults["default.audio.sink"]);
  const std::string defaultSource = testsupport::nameInValue(defaults["default.audio.source"]);
  const std::string graphRate = testsupport::readMetadata(*pw, "settings")["clock.rate"];

  const auto nodes = graph.audioDevices();
  // Without a fixed count, an empty graph and an empty listing would agree and the loop below
  // would check nothing.
  ASSERT_EQ(nodes.size(), 3U) << "the daemon's own devices";
  EXPECT_EQ(listed.size(), nodes.size()) << listed;
  std::set<std::uint32_t> ids;
  for (const Json& node : nodes) {
    const std::string uid = nodeProp(node, "node.name");
    SCOPED_TRACE(uid);
    Json entry;
    // The search goes on after a match, so a second entry with the same uid finds entry already
    // filled and fails the test.
    for (const Json& device : listed) {
      if (device.value("uid", "") == uid) {
        EXPECT_TRUE(entry.is_null()) << "listed twice";
        entry = device;
      }
    }
    ASSERT_FALSE(entry.is_null()) << listed;
    const auto nodeId = node["id"].get<std::uint32_t>();
    EXPECT_EQ(entry["name"], nodeProp(node, "node.description"));
    // A sink's playback ports are the device's output channels; a source's
    // (non-monitor) capture ports its input channels.
    EXPECT_EQ(entry["outputChannels"], graph.ports(nodeId, "in").size());
    EXPECT_EQ(entry["inputChannels"], graph.ports(nodeId, "out").size());
    // The graph has one clock, so every device is held to the same rate. std::stod throws on empty
    // text, so an absent clock.rate fails the test too.
    EXPECT_EQ(entry["nominalRate"], std::stod(graphRate));
    EXPECT_EQ(entry["isDefaultOutput"], uid == defaultSink);
    EXPECT_EQ(entry["isDefaultInput"], uid == defaultSource);
    const auto id = entry["id"].get<std::uint32_t>();
    EXPECT_NE(id, 0U);
    EXPECT_TRUE(ids.insert(id).second) << "IDs are unique";
  }
}

TEST_F(PipeWireEngineTest, ADeviceMadeAndRemovedWithPwCliComesAndGoesWithNewIds) {
  const Json before = ok({"list-devices"});
  // object.linger=true keeps the node after pw-cli disconnects; otherwise the sink would vanish as
  // soon as the command returned.
  const auto made = pw->tool("pw-cli", {"create-node", "adapter",
                                        "{ factory.name=support.null-audio-sink node.name=extra_sink "
                                        "node.description=\"Extra Sink\" media.class=Audio/Sink "
                                        "object.linger=true audio.position=[ FL FR ] }"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // Returns null when the sink is not listed, so the same lookup serves to wait for its arrival
  // and for its removal.
  const auto findExtra = [](const Json& list) {
    for (const Json& d : list) {
      if (d.value("uid", "") == "extra_sink") return d;
    }
    return Json();
  };
  // The node is announced before the session manager gives it its ports, so
  // for a moment it is listed, truthfully, with no channels; pw-dump shows the
  // same. What must hold is that the listing reaches the ports.
  Json listed;
  // The result of the wait is not checked here. Each poll stores its listing in listed, so the
  // assertions below judge the last one and can print it.
  eventually([&] {
    const Json found = findExtra(listed = ok({"list-devices"}));
    return !found.is_null() && found.value("outputChannels", 0) == 2;
  });
  const Json extra = findExtra(listed);
  ASSERT_FALSE(extra.is_null()) << listed;
  EXPECT_EQ(extra["name"], "Extra Sink");
  EXPECT_EQ(extra["outputChannels"], 2) << extra;
  for (const Json& d : before) EXPECT_NE(d["id"], extra["id"]) << "a new object gets a new ID";

  const auto graph = testsupport::dumpGraph(*pw);
  const auto node = graph.node("extra_sink");
  ASSERT_FALSE(node.is_null());
  EXPECT_EQ(extra["outputChannels"], graph.ports(node["id"].get<std::uint32_t>(), "in").size());
  // pw-cli needs the graph's own object ID, so it comes from the dump and not from the helper's
  // listing.
  const auto gone = pw->tool("pw-cli", {"destroy", std::to_string(node["id"].get<std::uint32_t>())});
  ASSERT_EQ(gone.exitCode, 0) << gone.err;
  eventually([&] { return findExtra(listed = ok({"list-devices"})).is_null(); });
  EXPECT_TRUE(findExtra(listed).is_null()) << listed;
  // With the sink gone, an equal count shows that no other device was dropped or left behind.
  EXPECT_EQ(listed.size(), before.size());
}

}  // namespace
}  // namespace pwtest
