// The aggregate as every device list sees it: a source. Judged by GStreamer's
// PipeWire device provider (which offers a node with input ports as an output
// element), by pw-dump's node info, and by recorders of each client API
// recording the tapped player.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pipewire/pipewire_environment.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"
#include "support/wav_file.h"

namespace pwtest {
namespace {

using testsupport::Json;
using testsupport::kSystemName;
using testsupport::kSystemUID;
using testsupport::Recording;

// Not the test microphone's 440 Hz, which a recorder may fall back to when its target is missing.
constexpr double kTone = 660;
constexpr double kSeconds = 1;
constexpr int kRate = 48000;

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

// 16-bit stereo frames at 48 kHz, as a recorder wrote them without a header.
Recording readRawS16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Recording recording{kRate, 2, {}};
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    std::int16_t sample = 0;
    std::memcpy(&sample, bytes.data() + at, sizeof sample);
    recording.samples.push_back(static_cast<float>(sample) / 32768.0F);
  }
  return recording;
}

Recording fromWav(const std::string& path) {
  const auto wav = testsupport::readWav(path);
  return Recording{wav.rate, wav.channels, wav.samples};
}

// One half-scale tone alone at the level it was played (as the taps' tests hear it).
::testing::AssertionResult hearsTone(const Recording& recording) {
  const auto figures = testsupport::analyseTone(recording);
  if (std::fabs(figures.frequency - kTone) < kTone * 0.02 && figures.rms > 0.3 && figures.rms < 0.4) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "heard " << figures.frequency << " Hz at RMS " << figures.rms << " in "
         << recording.samples.size() << " samples, not " << kTone << " Hz at about 0.35";
}

// pipewire-pulse on the private instance, for the clients of the PulseAudio API.
class PulseServer {
 public:
  explicit PulseServer(const testsupport::PrivatePipeWire& pw)
      : pw_(pw), process_(testsupport::programOnPath("pipewire-pulse"), {}, pw.env()) {}
  ~PulseServer() {
    process_.signal(SIGTERM);
    process_.wait(5);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ready() const {
    return eventually([&] { return pw_.tool("pactl", {"info"}).exitCode == 0; }, 10);
  }

 private:
  const testsupport::PrivatePipeWire& pw_;
  testsupport::BackgroundProcess process_;
};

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
  std::string scratch(const std::string& name) const { return pw->scratchDir() + "/" + name; }
};

TEST_F(AggregateSourceTest, EveryDeviceListOffersTheAggregateAsASourceWithOutputPortsOnly) {
  ok({"start-system"});
  const Json node = aggregateNode();
  ASSERT_FALSE(node.is_null()) << "pw-dump never showed " << kSystemUID << " with ports";
  const Json& info = node.at("info");
  EXPECT_EQ(info.value("max-input-ports", -1), 0) << info.dump();
  EXPECT_GT(info.value("max-output-ports", 0), 0) << info.dump();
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
  const auto listed = pw->tool("gst-device-monitor-1.0", {"Audio/Source"}, bounded);
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const auto entries = pipewireEntries(listed.out, kSystemName);
  ASSERT_EQ(entries.size(), 1U) << listed.out;
  EXPECT_NE(entries.front().find("gst-launch-1.0 pipewiresrc "), std::string::npos) << entries.front();

  PulseServer pulse(*pw);
  ASSERT_TRUE(pulse.ready()) << "pipewire-pulse never answered pactl";
  const auto sources = pw->tool("pactl", {"list", "sources", "short"});
  EXPECT_NE(sources.out.find("\t" + kSystemUID + "\t"), std::string::npos) << sources.out;
}

// Each recorder names the aggregate by its UID and leaves what it heard in the file at `path`.
struct Recorder {
  const char* name;
  std::function<Recording(const std::string& path)> record;
};

TEST_F(AggregateSourceTest, RecordersOfEachApiHearTheTappedPlayerAtItsLevel) {
  ok({"start-system"});
  ASSERT_FALSE(aggregateNode().is_null());
  const auto player = testsupport::startPwPlay(*pw, testsupport::writeToneWav(*pw, kTone, 60));
  PulseServer pulse(*pw);
  ASSERT_TRUE(pulse.ready()) << "pipewire-pulse never answered pactl";

  testsupport::RunOptions bounded;
  bounded.timeoutSeconds = 30;
  const auto seconds = std::to_string(static_cast<int>(kSeconds));
  // Runs a recorder to its end; what it wrote, read as `read` says.
  const auto recorded = [&](const std::string& program, const std::vector<std::string>& args,
                            const std::function<Recording()>& read) {
    const auto run = pw->tool(program, args, bounded);
    EXPECT_EQ(run.exitCode, 0) << program << ": " << run.err;
    return read();
  };
  const std::vector<Recorder> recorders{
      {"pw-record", [&](const std::string&) { return testsupport::recordSource(*pw, kSystemUID, kSeconds); }},
      {"gst-launch-1.0 pipewiresrc",
       [&](const std::string& path) {
         const auto buffers = std::to_string(static_cast<int>(kSeconds * kRate / 1024));
         // Unbuffered: with filesink's default buffering this gst-launch never ends after its last
         // buffer, whatever PipeWire source it records (the test sinks' monitors and microphone too).
         return recorded("gst-launch-1.0",
                         {"-q", "pipewiresrc", "target-object=" + kSystemUID, "num-buffers=" + buffers, "!",
                          "audio/x-raw,format=S16LE,rate=48000,channels=2", "!", "filesink",
                          "buffer-mode=unbuffered", "location=" + path},
                         [&] { return readRawS16(path); });
       }},
      {"arecord -D pipewire",
       [&](const std::string& path) {
         return recorded("arecord",
                         {"-q", "-D", "pipewire:NODE=" + kSystemUID, "-f", "S16_LE", "-r", "48000", "-c", "2",
                          "-d", seconds, path},
                         [&] { return fromWav(path); });
       }},
      {"ffmpeg -f pulse",
       [&](const std::string& path) {
         return recorded("ffmpeg",
                         {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "pulse", "-i",
                          kSystemUID, "-t", seconds, "-ar", "48000", "-ac", "2", path},
                         [&] { return fromWav(path); });
       }},
  };
  int serial = 0;
  for (const Recorder& recorder : recorders) {
    SCOPED_TRACE(recorder.name);
    // WAV but for GStreamer's, which is headerless.
    const std::string path = scratch("aggregate-" + std::to_string(++serial) + ".wav");
    EXPECT_TRUE(hearsTone(recorder.record(path)));
  }
}

}  // namespace
}  // namespace pwtest
