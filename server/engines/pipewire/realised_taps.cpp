#include "server/engines/pipewire/realised_taps.h"

#include <spa/param/audio/format-utils.h>
#include <spa/param/port-config.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <set>
#include <string>

#include "server/engines/pipewire/graph_mapping.h"

namespace audio_server::pw {

namespace {

constexpr const char* kTapNodePrefix = "tavrin-audio-server.tap.";
constexpr const char* kFeedNodePrefix = "tavrin-audio-server.aggregate-feed.";
constexpr const char* kTapMediaClass = "Tavrin/Tap";

std::string positionsOf(bool mono) { return mono ? "MONO" : "FL,FR"; }

std::unique_ptr<CreatedObject> makeTapNode(const Connection& connection, const std::string& name,
                                           const std::string& description, const std::string& positions) {
  const Properties properties{
      {"factory.name", "support.null-audio-sink"},
      {PW_KEY_NODE_NAME, name},
      {PW_KEY_NODE_DESCRIPTION, description},
      {SPA_KEY_AUDIO_POSITION, positions},
      {PW_KEY_NODE_VIRTUAL, "true"},
      {PW_KEY_OBJECT_LINGER, "false"},
      // Not an Audio/ class (a null sink would call itself Audio/Sink): the
      // session manager makes nothing of it, so no one lists it, picks it as a
      // default or links to it, and its ports are shaped here.
      {PW_KEY_MEDIA_CLASS, kTapMediaClass},
      {PW_KEY_NODE_AUTOCONNECT, "false"},
      // The mixdown's gain below reaches the monitor ports, which feed the aggregates.
      {"monitor.channel-volumes", "true"}};
  return CreatedObject::make(connection, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, properties);
}

// Input ports of the mixdown's channels, with monitor ports that carry the mix on.
void shapeTapPorts(CreatedObject& node, bool mono, double rate) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32P;
  info.rate = static_cast<std::uint32_t>(rate);
  info.channels = mono ? 1 : 2;
  if (mono) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  }
  std::uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  spa_pod_frame frame{};
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamPortConfig, SPA_PARAM_PortConfig);
  spa_pod_builder_prop(&builder, SPA_PARAM_PORT_CONFIG_direction, 0);
  spa_pod_builder_id(&builder, SPA_DIRECTION_INPUT);
  spa_pod_builder_prop(&builder, SPA_PARAM_PORT_CONFIG_mode, 0);
  spa_pod_builder_id(&builder, SPA_PARAM_PORT_CONFIG_MODE_dsp);
  spa_pod_builder_prop(&builder, SPA_PARAM_PORT_CONFIG_monitor, 0);
  spa_pod_builder_bool(&builder, true);
  spa_pod_builder_prop(&builder, SPA_PARAM_PORT_CONFIG_format, 0);
  spa_format_audio_raw_build(&builder, SPA_PARAM_Format, &info);
  const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
  if (pod != nullptr && node.proxy() != nullptr) {
    pw_node_set_param(reinterpret_cast<pw_node*>(node.proxy()), SPA_PARAM_PortConfig, 0, pod);
  }
  // Both sides of a stereo stream feed the one mono port, where PipeWire adds
  // them: half of each keeps the mixdown at the stream's level.
  setNodeProps(node.proxy(), std::nullopt, {mono ? 0.5F : 1.0F});
}

std::unique_ptr<CreatedObject> makeLink(const Connection& connection, const Graph& graph,
                                        const PortPair& ports, bool linger = false) {
  const auto out = graph.ports.find(ports.first);
  const auto in = graph.ports.find(ports.second);
  if (out == graph.ports.end() || in == graph.ports.end()) return nullptr;
  // A tap feeding its aggregate keeps neither running: only a recorder of the aggregate does.
  const bool feed = out->second.monitor;
  const Properties properties{{PW_KEY_LINK_OUTPUT_NODE, std::to_string(out->second.node)},
                              {PW_KEY_LINK_OUTPUT_PORT, std::to_string(ports.first)},
                              {PW_KEY_LINK_INPUT_NODE, std::to_string(in->second.node)},
                              {PW_KEY_LINK_INPUT_PORT, std::to_string(ports.second)},
                              {PW_KEY_LINK_PASSIVE, feed ? "true" : "false"},
                              {PW_KEY_OBJECT_LINGER, linger ? "true" : "false"}};
  return CreatedObject::make(connection, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, properties);
}

// The session manager moves a recorder whose source goes away to the default source: a host's
// listeners would then hear the user's real microphone under our source's name. Ending such a
// stream first is what the session manager itself does for a stream that must not move, and the
// application sees its stream fail. The server's own streams end through the model instead.
void endRecorders(const Connection& connection, std::uint32_t node) {
  const Graph& graph = connection.graph();
  std::set<std::uint32_t> recorders;
  for (const auto& [id, link] : graph.links) {
    if (link.outputNode != node) continue;
    const auto recorder = graph.nodes.find(link.inputNode);
    if (recorder == graph.nodes.end() || recorder->second.mediaClass != "Stream/Input/Audio" ||
        ownedByServer(graph, recorder->second)) {
      continue;
    }
    recorders.insert(link.inputNode);
  }
  for (const std::uint32_t recorder : recorders) pw_registry_destroy(connection.registry(), recorder);
}

std::optional<std::uint32_t> sinkNamed(const Graph& graph, const std::string& name) {
  for (const auto& [id, node] : graph.nodes) {
    if (node.name == name && isSinkNode(graph, id)) return id;
  }
  return std::nullopt;
}

bool onSink(const Graph& graph, std::uint32_t stream) {
  return std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
    return entry.second.outputNode == stream && isSinkNode(graph, entry.second.inputNode);
  });
}

}  // namespace

bool RealisedTaps::apply(Machine& machine, const Connection& connection) {
  RealisedNodes nodes;
  bool sent = applyNodes(machine, connection, nodes);
  const Coverage coverage = coverageOf(connection.graph(), machine, nodes);
  sent = applyLinks(coverage, connection) || sent;
  sent = applyMutes(coverage, connection) || sent;
  for (const auto& [aggregate, recorded] : coverage.recorded) machine.setRunning(aggregate, recorded);
  return sent;
}

void RealisedTaps::remove(Realised& aggregate, const Connection& connection) {
  if (!aggregate.source) return;
  if (const auto node = aggregate.source->sourceNode(connection.graph())) endRecorders(connection, *node);
  aggregate.source.reset();
}

bool RealisedTaps::release(const Connection& connection) {
  bool any = !taps_.empty() || !aggregates_.empty();
  for (auto& [id, aggregate] : aggregates_) remove(aggregate, connection);
  aggregates_.clear();
  links_.clear();
  taps_.clear();
  // Nothing mutes once the server has gone.
  for (const auto& [stream, sink] : offSink_) {
    if (restored_.count(stream) == 0 && connection.graph().nodes.count(stream) != 0) {
      any = restore(stream, sink, connection) || any;
    }
  }
  record_.write(offSinkNow(connection.graph()));
  return any;
}

bool RealisedTaps::putBack(const Connection& connection) {
  const Graph& graph = connection.graph();
  bool sent = false;
  for (const MutedStream& left : record_.read()) {
    const auto stream = std::find_if(graph.nodes.begin(), graph.nodes.end(), [&](const auto& entry) {
      return entry.second.serial == left.streamSerial && entry.second.name == left.streamName &&
             isOutputStream(entry.second.mediaClass);
    });
    // Gone, or on a sink again (the user moved it): nothing to put back.
    if (stream == graph.nodes.end() || onSink(graph, stream->first)) continue;
    auto sink = sinkNamed(graph, left.sinkName);
    if (!sink) sink = sinkNamed(graph, graph.defaultSink);
    if (!sink) continue;
    for (const auto& ports : channelLinks(graph, stream->first, false, *sink)) {
      if (auto link = makeLink(connection, graph, ports, true)) putBack_.push_back(std::move(link));
      sent = true;
    }
  }
  record_.write({});
  return sent;
}

std::vector<MutedStream> RealisedTaps::offSinkNow(const Graph& graph) const {
  std::vector<MutedStream> streams;
  for (const auto& [stream, sink] : offSink_) {
    const auto node = graph.nodes.find(stream);
    if (restored_.count(stream) != 0 || node == graph.nodes.end()) continue;
    const auto sinkNode = graph.nodes.find(sink);
    streams.push_back({node->second.serial, node->second.name,
                       sinkNode != graph.nodes.end() ? sinkNode->second.name : graph.defaultSink});
  }
  return streams;
}

bool RealisedTaps::applyNodes(Machine& machine, const Connection& connection, RealisedNodes& nodes) {
  bool sent = false;
  const double rate = graphRate(connection.graph());
  // Brings one slot to its shape; a node whose shape changed is made anew.
  const auto keep = [&](Realised& slot, const NodeShape& shape) {
    const bool live = slot.source ? !slot.source->gone() : slot.node && !slot.node->gone();
    if (live && slot.shape == shape) return;
    remove(slot, connection);
    slot.node.reset();
    slot.shape = shape;
    if (!shape.feed.empty()) {
      slot.source = AggregateSource::make(connection,
                                          {shape.name, shape.description, shape.positions, shape.feed, rate});
    } else if ((slot.node = makeTapNode(connection, shape.name, shape.description, shape.positions))) {
      shapeTapPorts(*slot.node, shape.positions == "MONO", rate);
    }
    sent = true;
  };
  const auto dropAbsent = [&](std::map<AudioObjectID, Realised>& slots,
                              const std::set<AudioObjectID>& present) {
    for (auto it = slots.begin(); it != slots.end();) {
      if (present.count(it->first) != 0) {
        ++it;
        continue;
      }
      remove(it->second, connection);
      it = slots.erase(it);
      sent = true;
    }
  };

  std::set<AudioObjectID> present;
  for (const AudioObjectID id : machine.taps()) {
    const AudioObject* tap = machine.object(id);
    if (tap == nullptr || !tap->tapDescription) continue;
    present.insert(id);
    keep(taps_[id], NodeShape{kTapNodePrefix + std::to_string(id), tap->tapDescription->name,
                              positionsOf(tap->tapDescription->mono), ""});
  }
  dropAbsent(taps_, present);

  present.clear();
  for (const AudioObjectID id : machine.devices()) {
    const AudioObject* device = machine.object(id);
    if (device == nullptr || !device->isAggregate) continue;
    present.insert(id);
    // The aggregate carries its first tap's layout; stereo when it has none.
    bool mono = false;
    if (!device->aggregateTaps.empty()) {
      const AudioObject* tap = machine.object(device->aggregateTaps.front());
      mono = tap != nullptr && tap->tapDescription && tap->tapDescription->mono;
    }
    keep(aggregates_[id],
         NodeShape{device->text(kAudioDevicePropertyDeviceUID), device->text(kAudioObjectPropertyName),
                   positionsOf(mono), kFeedNodePrefix + std::to_string(id)});
  }
  dropAbsent(aggregates_, present);

  for (const auto& [id, slot] : taps_) {
    if (slot.node && slot.node->globalId()) nodes.taps[id] = *slot.node->globalId();
  }
  nodes.aggregates = aggregateNodes(connection.graph());
  for (const auto& [id, slot] : aggregates_) {
    if (!slot.source) continue;
    if (const auto feed = slot.source->feedNode(connection.graph())) nodes.feeds[id] = *feed;
  }
  return sent;
}

std::map<AudioObjectID, std::uint32_t> RealisedTaps::aggregateNodes(const Graph& graph) const {
  std::map<AudioObjectID, std::uint32_t> nodes;
  for (const auto& [id, slot] : aggregates_) {
    if (!slot.source) continue;
    if (const auto source = slot.source->sourceNode(graph)) nodes[id] = *source;
  }
  return nodes;
}

bool RealisedTaps::applyLinks(const Coverage& coverage, const Connection& connection) {
  bool sent = false;
  for (auto it = links_.begin(); it != links_.end();) {
    if (coverage.links.count(it->first) != 0 && it->second && !it->second->gone()) {
      ++it;
      continue;
    }
    it = links_.erase(it);
    sent = true;
  }
  for (const auto& ports : coverage.links) {
    if (links_.count(ports) != 0) continue;
    links_[ports] = makeLink(connection, connection.graph(), ports);
    sent = true;
  }
  return sent;
}

bool RealisedTaps::ours(std::uint32_t link) const {
  const auto is = [&](const std::unique_ptr<CreatedObject>& object) {
    return object && object->globalId() == link;
  };
  return std::any_of(links_.begin(), links_.end(), [&](const auto& entry) { return is(entry.second); }) ||
         std::any_of(restored_.begin(), restored_.end(), [&](const auto& entry) {
           return std::any_of(entry.second.begin(), entry.second.end(), is);
         });
}

// The session manager links a stream to one sink and re-links it when the default sink changes
// or the stream is made anew. A muted stream's links to sinks are removed whenever they appear,
// and the sink is remembered: once the mute ends the server links the stream back itself, since
// the session manager believes it still linked and would not. Moving the stream with target
// metadata instead would have the session manager store the move as the application's choice.
bool RealisedTaps::applyMutes(const Coverage& coverage, const Connection& connection) {
  bool sent = false;
  const Graph& graph = connection.graph();
  std::erase_if(removing_, [&](std::uint32_t link) { return graph.links.count(link) == 0; });
  std::set<std::uint32_t> managedOnSink;  // streams the session manager has on a sink
  for (const auto& [id, link] : graph.links) {
    if (!isSinkNode(graph, link.inputNode) || ours(id)) continue;
    if (coverage.mutedStreams.count(link.outputNode) == 0) {
      managedOnSink.insert(link.outputNode);
      continue;
    }
    offSink_[link.outputNode] = link.inputNode;
    if (removing_.insert(id).second) {
      pw_registry_destroy(connection.registry(), id);
      sent = true;
    }
  }
  for (auto it = offSink_.begin(); it != offSink_.end();) {
    const std::uint32_t stream = it->first;
    const bool muted = coverage.mutedStreams.count(stream) != 0;
    if (muted) {
      sent = unrestore(stream, connection) || sent;
      ++it;
      continue;
    }
    if (graph.nodes.count(stream) == 0 || managedOnSink.count(stream) != 0) {
      unrestore(stream, connection);
      it = offSink_.erase(it);
      sent = true;
      continue;
    }
    if (restored_.count(stream) == 0) sent = restore(stream, it->second, connection) || sent;
    ++it;
  }
  record_.write(offSinkNow(graph));
  return sent;
}

bool RealisedTaps::restore(std::uint32_t stream, std::uint32_t sink, const Connection& connection) {
  const Graph& graph = connection.graph();
  if (!isSinkNode(graph, sink)) {
    // The sink it played on went away meanwhile: the default sink takes it, as it would have.
    const auto fallback = sinkNamed(graph, graph.defaultSink);
    if (!fallback) return false;
    sink = *fallback;
  }
  auto& links = restored_[stream];
  for (const auto& ports : channelLinks(graph, stream, false, sink)) {
    // Lingering like the session manager's own: the stream keeps its sink after the server ends.
    if (auto link = makeLink(connection, graph, ports, true)) links.push_back(std::move(link));
  }
  return true;
}

bool RealisedTaps::unrestore(std::uint32_t stream, const Connection& connection) {
  const auto found = restored_.find(stream);
  if (found == restored_.end()) return false;
  const Graph& graph = connection.graph();
  for (const auto& link : found->second) {
    // A lingering link outlives its proxy; it goes by its id while the graph still shows it ours.
    const auto id = link ? link->globalId() : std::nullopt;
    const auto shown = id ? graph.links.find(*id) : graph.links.end();
    if (shown != graph.links.end() && shown->second.outputNode == stream) {
      pw_registry_destroy(connection.registry(), *id);
    }
  }
  restored_.erase(found);
  return true;
}

}  // namespace audio_server::pw
