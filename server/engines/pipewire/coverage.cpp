/*
 * Works out the links and muted streams that taps and aggregates call for, recomputed from scratch
 * on each call. Aggregates are walked first, which links tap monitor ports into feeds and notes
 * which taps are being recorded. Taps are walked second, because whether one mutes its streams can
 * depend on that note. Both walks match ports by channel through channelLinks, and nothing in the
 * graph or the model is changed.
 */
#include "server/engines/pipewire/coverage.h"

#include <algorithm>

#include "server/engines/pipewire/graph_mapping.h"

namespace audio_server::pw {

namespace {

// 'L' or 'R' for a channel on one side (FL, RL, SL, ...); 0 for the centre, LFE and the like.
char side(std::string_view channel) {
  // Calling back() on an empty view is undefined; a port with no channel name counts as having no
  // side, so it feeds every channel.
  if (channel.empty()) return 0;
  const char last = channel.back();
  return last == 'L' || last == 'R' ? last : 0;
}

bool recordedNode(const Graph& graph, std::uint32_t node) {
  return std::any_of(graph.links.begin(), graph.links.end(),
                     [&](const auto& link) { return link.second.outputNode == node; });
}

}  // namespace

bool channelFeeds(std::string_view from, std::string_view to) {
  if (from == to || from == "MONO" || to == "MONO") return true;
  // FC has no side and goes to both FL and FR. FL reaches RL, but neither FR nor FC, since 'L'
  // equals neither 'R' nor 0.
  return side(from) == 0 || side(from) == side(to);
}

// Stereo into stereo gives two pairs, FL to FL and FR to FR; stereo into MONO gives two pairs that
// share one input port. While either node's ports are not in the graph the result is empty.
std::vector<PortPair> channelLinks(const Graph& graph, std::uint32_t from, bool monitor, std::uint32_t to) {
  std::vector<PortPair> links;
  for (const auto& [outId, out] : graph.ports) {
    if (out.node != from || out.input || out.monitor != monitor) continue;
    for (const auto& [inId, in] : graph.ports) {
      if (in.node == to && in.input && !in.monitor && channelFeeds(out.channel, in.channel)) {
        links.emplace_back(outId, inId);
      }
    }
  }
  return links;
}

bool isSinkNode(const Graph& graph, std::uint32_t node) {
  const auto found = graph.nodes.find(node);
  return found != graph.nodes.end() &&
         (found->second.mediaClass == "Audio/Sink" || found->second.mediaClass == "Audio/Duplex");
}

Coverage coverageOf(const Graph& graph, const Machine& machine, const RealisedNodes& nodes) {
  Coverage coverage;
  std::map<AudioObjectID, bool> tapRecorded;
  for (const AudioObjectID id : machine.devices()) {
    const AudioObject* device = machine.object(id);
    if (device == nullptr || !device->isAggregate) continue;
    const auto node = nodes.aggregates.find(id);
    const bool recorded = node != nodes.aggregates.end() && recordedNode(graph, node->second);
    coverage.recorded[id] = recorded;
    const auto feed = nodes.feeds.find(id);
    for (const AudioObjectID tap : device->aggregateTaps) {
      // One recorded aggregate is enough for a tap shared by several. This is noted before the
      // node checks below, so a tap or feed without a node still counts as recorded.
      tapRecorded[tap] = tapRecorded[tap] || recorded;
      const auto tapNode = nodes.taps.find(tap);
      if (feed == nodes.feeds.end() || tapNode == nodes.taps.end()) continue;
      for (const auto& link : channelLinks(graph, tapNode->second, true, feed->second))
        coverage.links.insert(link);
    }
  }
  for (const AudioObjectID id : machine.taps()) {
    const auto tapNode = nodes.taps.find(id);
    const AudioObject* tap = machine.object(id);
    if (tapNode == nodes.taps.end() || tap == nullptr || !tap->tapDescription) continue;
    const hal::TapDescription& description = *tap->tapDescription;
    // A tap in no aggregate gets a fresh false entry from operator[], so mutedWhenTapped does not
    // mute for it.
    const bool mutes = description.muteBehavior == hal::TapMuteBehavior::muted ||
                       (description.muteBehavior == hal::TapMuteBehavior::mutedWhenTapped && tapRecorded[id]);
    for (const auto& [streamId, stream] : graph.nodes) {
      if (!isOutputStream(stream.mediaClass)) continue;
      const auto pid = streamPid(graph, stream);
      // A stream whose process is not known yet is one an exclusive tap does not leave out.
      const AudioObjectID process = pid ? machine.processWithPID(*pid) : 0;
      if (!hal::tapCovers(description, process)) continue;
      for (const auto& link : channelLinks(graph, streamId, false, tapNode->second))
        coverage.links.insert(link);
      if (mutes) coverage.mutedStreams.insert(streamId);
    }
  }
  return coverage;
}

}  // namespace audio_server::pw
