#pragma once
// What the model's taps and aggregates ask of a PipeWire graph: which port
// links the server keeps, which streams it keeps off their sinks, and which
// aggregates a recorder holds. Pure: a function of the model and the graph.

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "server/engines/pipewire/graph.h"
#include "server/model/machine.h"

namespace audio_server::pw {

// The server's own nodes, by the model object each realises (global ids).
struct RealisedNodes {
  std::map<AudioObjectID, std::uint32_t> taps;
  std::map<AudioObjectID, std::uint32_t> aggregates;  // what recorders link from
  std::map<AudioObjectID, std::uint32_t> feeds;       // what an aggregate's taps link into
};

using PortPair = std::pair<std::uint32_t, std::uint32_t>;  // output port, input port

struct Coverage {
  std::set<PortPair> links;
  // Output streams that play only into taps, not on their sinks.
  std::set<std::uint32_t> mutedStreams;
  // Aggregates some recorder reads (a link leaves the node).
  std::map<AudioObjectID, bool> recorded;
};

Coverage coverageOf(const Graph& graph, const Machine& machine, const RealisedNodes& nodes);

// Whether a port of channel `from` feeds one of channel `to` in a stereo or mono mixdown.
bool channelFeeds(std::string_view from, std::string_view to);
// Links that carry the output ports of `from` (its monitor ports when `monitor`) into the inputs of `to`.
std::vector<PortPair> channelLinks(const Graph& graph, std::uint32_t from, bool monitor, std::uint32_t to);
// The node of a sink or duplex device: what a stream plays on.
bool isSinkNode(const Graph& graph, std::uint32_t node);

}  // namespace audio_server::pw
