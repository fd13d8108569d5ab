#pragma once
// How a PipeWire graph reads as audio objects: pure functions of the graph.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/engines/pipewire/graph.h"

namespace audio_server::pw {

// A device as the model shows it, one per Audio/Sink, Audio/Source or Audio/Duplex node
// that the server did not make itself.
struct DeviceView {
  std::uint64_t serial = 0;
  std::uint32_t node = 0;  // global id
  std::string uid;
  std::string name;
  std::uint32_t inputChannels = 0;   // what it captures (a source's output ports)
  std::uint32_t outputChannels = 0;  // what it plays (a sink's input ports)
  double rate = 0;
  bool running = false;
  bool mute = false;
  float volume = 1;  // the scalar a desktop's mixer shows
};

// A process object: every audio stream node of one PID.
struct ProcessView {
  pid_t pid = 0;
  std::string bundleID;
  bool running = false;        // one of its streams runs
  bool runningOutput = false;  // one of its output streams runs
};

// The class of the node an aggregate's taps feed: not an Audio/ one, so the session manager leaves it alone.
inline constexpr std::string_view kFeedMediaClass = "Tavrin/Feed";

bool isDeviceClass(std::string_view mediaClass);
bool isStreamClass(std::string_view mediaClass);
bool isOutputStream(std::string_view mediaClass);
// Whether the server's own connection made the node.
bool ownedByServer(const Graph& graph, const NodeState& node);
// The PID of a stream node's client; none while PipeWire has not said it.
std::optional<pid_t> streamPid(const Graph& graph, const NodeState& node);

// The devices in the order PipeWire made them (by serial); nodes whose own info has not arrived wait.
std::vector<DeviceView> devicesOf(const Graph& graph);
// One per PID, ordered by the PID's first stream; streams whose client has no PID are left out.
std::vector<ProcessView> processesOf(const Graph& graph);

// The rate the graph runs at: the forced rate, else its clock rate.
double graphRate(const Graph& graph);
// The rate a node runs at: a forced graph rate, else its format while running, else the graph's.
double nodeRate(const NodeState& node, const Graph& graph);
// Rates the graph may run at: the allowed ones, or the graph's own rate when none are listed.
bool rateAllowed(double rate, const Graph& graph);

// PipeWire's tools show the cube root of the linear channel volume (their average).
float volumeScalar(const std::vector<float>& channelVolumes);
// The linear channel volume for a mixer scalar, clamped to 0..1.
float linearVolume(float scalar);

// A rate list as the settings metadata writes it ("[ 44100, 48000 ]", commas optional).
std::vector<double> parseRates(std::string_view text);
// The node name in a default-node value ({"name":"..."}); none when it has none.
std::optional<std::string> defaultNodeName(std::string_view json);
// The value PipeWire's tools write for a default node.
std::string defaultNodeValue(std::string_view nodeName);

}  // namespace audio_server::pw
