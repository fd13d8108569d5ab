// The aggregate as every device list sees it: a source. Judged by GStreamer's
// PipeWire device provider (which offers a node with input ports as an output
// element), by pw-dump's node info, and by recorders of each client API
// recording the tapped player.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pipewire/pipewire_environment.h"
#include "support/desktop_recorders.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using testsupport::Json;
using testsupport::kSystemName;
using testsupport::kSystemUID;

// Not the test microphone's 440 Hz, which a recorder may fall back to when its target is missing.
constexpr double kTone = 660;
constexpr double kSeconds = 1;

// The device's entries in gst-device-monitor's listing from GStreamer's PipeWire provider
// (its launch lines name pipewiresrc or pipewiresink), each as its block of text.
std::vector<std::string> pipewireEntries(const std::string& listing, const std::string& name) {
  std::vector<std::string> entries;
  const std::string marker = "Device found:";
  for (std::size_t at = listing.find(marker); at != std::string::npos;) {
    const std::size_t next = listing.find(marker, at + marker.size());
    const std::string block = listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (block.find("name  : " + name + "\n") != std::string::npos &&
        block.find("gst-launch-1.0 pipewire") != std::string::npos) {
      entries.push_back(block);
    }
    at = next;
  }
  return entries;
}

class AggregateSourceTest : public PipeWireEngineTest {
 protected:
  // The aggregate's node once it has its ports; null when it never had.
  Json aggregateNode() {
    Json node;
    eventually([&] {
      const auto graph = testsupport::dumpGraph(*pw);
      node = graph.node(kSystemUID);
      return !node.is_null() && !graph.ports(node.value("id", 0U), "out").empty();
    });
    return node;
  }
};

TEST_F(AggregateSourceTest, EveryDeviceListOffersTheAggregateAsASourceWithOutputPortsOnly) {
  ok({"start-system"});
  const Json node = aggregateNode();
  ASSERT_FALSE(node.is_null()) << "pw-dump never showed " << kSystemUID << " with ports";
  const Json& info = node.at("info");
  EXPECT_EQ(info.value("max-input-ports", -1), 0);
  EXPECT_GT(info.value("max-output-ports", 0), 0);
  const auto graph = testsupport::dumpGraph(*pw);
  const auto id = node.value("id", 0U);
  EXPECT_TRUE(graph.ports(id, "in").empty());
  EXPECT_EQ(graph.ports(id, "out").size(), 2U) << "the system audio's stereo layout";
  EXPECT_EQ(testsupport::nodeProp(node, "node.description"), kSystemName);
  EXPECT_EQ(testsupport::nodeProp(node, "media.class").rfind("Audio/Source", 0), 0U);

  // Nothing plays or records: the tap and the aggregate keep nothing running.
  for (const Json& object : graph.objects()) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    EXPECT_NE(object.at("info").value("state", ""), "running") << testsupport::nodeProp(object, "node.name");
  }

  testsupport::RunOptions bounded;
  bounded.timeoutSeconds = 30;
  // GStreamer's PipeWire provider (PipeWire 0.3.65's plugin) now and then aborts when its thread
  // loop ends on a loaded machine: glibc finds that thread's malloc cache corrupt at its exit
  // (backtrace: pw_thread_loop_stop from gst_device_provider_stop). Its listing is lost with it,
  // so a run that died by a signal is made again once the machine has had a moment.
  testsupport::ProcessResult listed;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listed = pw->tool("gst-device-monitor-1.0", {"Audio/Source"}, bounded);
    if (listed.termSignal == 0) break;
  }
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const auto entries = pipewireEntries(listed.out, kSystemName);
  ASSERT_EQ(entries.size(), 1U) << listed.out;
  EXPECT_NE(entries.front().find("gst-launch-1.0 pipewiresrc "), std::string::npos) << entries.front();

  const auto sources = pw->tool("pactl", {"list", "sources", "short"});
  EXPECT_NE(sources.out.find("\t" + kSystemUID + "\t"), std::string::npos) << sources.out;
}

TEST_F(AggregateSourceTest, EveryDesktopRecorderHearsTheTappedPlayerAtItsLevel) {
  ok({"start-system"});
  ASSERT_FALSE(aggregateNode().is_null());
  const auto player = testsupport::startPwPlay(*pw, testsupport::writeToneWav(*pw, kTone, 60));
  for (const testsupport::DesktopRecorder recorder : testsupport::everyDesktopRecorder()) {
    SCOPED_TRACE(testsupport::nameOf(recorder));
    EXPECT_TRUE(testsupport::hearsOnly(testsupport::recordWith(*pw, recorder, kSystemUID, kSeconds), kTone));
  }
}

}  // namespace
}  // namespace pwtest
