#pragma once
// PipeWire's own tools as the judges of what the helper did: the graph as
// pw-dump shows it, metadata as pw-metadata prints it, wpctl's volume line,
// and what a sink plays, recorded from its monitor with pw-record.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/background_process.h"
#include "support/private_pipewire.h"

namespace testsupport {

using Json = nlohmann::json;

// One pw-dump of the whole graph.
class PipeWireGraph {
 public:
  explicit PipeWireGraph(Json objects) : objects_(std::move(objects)) {}

  // The nodes whose media.class is one of the classes, in dump order.
  std::vector<Json> nodes(const std::vector<std::string>& mediaClasses) const;
  // The device nodes (Audio/Sink, Audio/Source, Audio/Duplex).
  std::vector<Json> audioDevices() const { return nodes({"Audio/Sink", "Audio/Source", "Audio/Duplex"}); }
  // The node with this node.name; null when there is none.
  Json node(const std::string& nodeName) const;
  // The node's ports in one direction ("in" or "out"), monitor ports left out.
  std::vector<Json> ports(std::uint32_t nodeId, const std::string& direction) const;
  // Whether a stream node of the process (by its client's pipewire.sec.pid, or the application
  // pipewire-pulse serves) is running.
  bool streamRunning(pid_t pid) const;
  // The client object with this global id; null when there is none.
  Json client(std::uint32_t id) const;
  // The node's first Props param (mute, channelVolumes, ...); null when there is none.
  Json props(const std::string& nodeName) const;

  const Json& objects() const { return objects_; }

 private:
  Json objects_;
};

PipeWireGraph dumpGraph(const PrivatePipeWire& pw);

// A node property as text ("" when missing).
std::string nodeProp(const Json& node, const std::string& key);

// Every key of one metadata object's subject 0, as pw-metadata -n NAME 0 prints them.
std::map<std::string, std::string> readMetadata(const PrivatePipeWire& pw, const std::string& name);
// The node name in a {"name":"..."} value; empty when the value is no such object.
std::string nameInValue(const std::string& value);

// "Volume: 0.40 [MUTED]" as wpctl get-volume prints it.
struct WpctlVolume {
  double volume = 0;
  bool muted = false;
};
std::optional<WpctlVolume> parseWpctlVolume(const std::string& line);
WpctlVolume wpctlVolume(const PrivatePipeWire& pw, std::uint32_t nodeId);

// A stereo 16-bit 48 kHz WAV file of a sine tone at half scale, in the
// instance's scratch directory; its path.
std::string writeToneWav(const PrivatePipeWire& pw, double hz, double seconds);
// Waits (up to 10 s) until a stream of the process runs; whether one did.
bool awaitStreamRunning(const PrivatePipeWire& pw, pid_t pid);
// pw-play of the file, to the target node when one is named, once its stream runs.
std::unique_ptr<BackgroundProcess> startPwPlay(const PrivatePipeWire& pw, const std::string& wav,
                                               const std::string& target = "");

// Records the sink's monitor (what it plays) for the time given, counted from
// when the recorder's stream runs.
struct Recording {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // interleaved, -1..1
};
Recording recordSink(const PrivatePipeWire& pw, const std::string& sinkName, double seconds);
// Records a source as a desktop recorder picks it, by node name.
Recording recordSource(const PrivatePipeWire& pw, const std::string& sourceName, double seconds);

// The graph's nodes and links by name ("node:port -> node:port"): what a
// clean-up must leave exactly as it found it, whatever ids PipeWire reused.
struct GraphSets {
  std::set<std::string> nodes;
  std::set<std::string> links;
  bool operator==(const GraphSets&) const = default;
};
GraphSets graphSets(const PipeWireGraph& graph);
void PrintTo(const GraphSets& sets, std::ostream* out);

// Pitch from the median period between rising zero crossings of the first
// channel (with hysteresis, so silence counts none) and the RMS level of the
// whole recording.
struct ToneFigures {
  double frequency = 0;  // Hz; 0 when there are fewer than two crossings
  double rms = 0;
};
ToneFigures analyseTone(const Recording& recording);

// One half-scale tone alone: its pitch, and the level of one tone (two together read higher).
::testing::AssertionResult hearsOnly(const Recording& recording, double hz);
// Nothing audible in the recording.
::testing::AssertionResult silent(const Recording& recording);

}  // namespace testsupport
