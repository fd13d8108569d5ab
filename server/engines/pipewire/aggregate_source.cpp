#include "server/engines/pipewire/aggregate_source.h"

#include <spa/param/audio/raw.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "server/engines/pipewire/graph_mapping.h"

namespace audio_server::pw {

namespace {

nlohmann::json positionList(const std::string& positions) {
  nlohmann::json list = nlohmann::json::array();
  std::istringstream in(positions);
  for (std::string channel; std::getline(in, channel, ',');) list.push_back(channel);
  return list;
}

// The loopback module's arguments. The feed takes the session manager's part for itself: its
// class is not an Audio/ one (so nothing lists, picks or links it) and its ports are set out
// here in the dsp layout (one port a channel), which the server links the taps' monitor ports to.
// The source is an Audio/Source: WirePlumber 0.4.13 lays out an Audio/Source/Virtual node's
// ports as inputs (the null sink's shape), which a stream with outputs alone cannot take.
std::string moduleArguments(const AggregateSource::Shape& shape) {
  const nlohmann::json positions = positionList(shape.positions);
  const nlohmann::json portConfig{
      {"direction", "Input"},
      {"mode", "dsp"},
      // The rate only completes the format: dsp ports run at the graph's rate, whatever it becomes.
      {"format",
       {{"mediaType", "audio"},
        {"mediaSubtype", "raw"},
        {"format", "F32P"},
        {"rate", static_cast<int>(shape.rate)},
        {"channels", positions.size()},
        {"position", positions}}}};
  const nlohmann::json arguments{{"capture.props",
                                  {{PW_KEY_NODE_NAME, shape.feedName},
                                   {PW_KEY_NODE_DESCRIPTION, shape.name},
                                   {PW_KEY_MEDIA_CLASS, std::string(kFeedMediaClass)},
                                   {PW_KEY_NODE_AUTOCONNECT, false},
                                   {SPA_KEY_AUDIO_POSITION, shape.positions},
                                   {PW_KEY_OBJECT_LINGER, false},
                                   {"node.param.PortConfig", portConfig}}},
                                 {"playback.props",
                                  {{PW_KEY_NODE_NAME, shape.uid},
                                   {PW_KEY_NODE_DESCRIPTION, shape.name},
                                   {PW_KEY_MEDIA_CLASS, "Audio/Source"},
                                   {SPA_KEY_AUDIO_POSITION, shape.positions},
                                   {PW_KEY_OBJECT_LINGER, false}}}};
  return arguments.dump();
}

}  // namespace

std::unique_ptr<AggregateSource> AggregateSource::make(const Connection& connection, const Shape& shape) {
  std::uint64_t serialBefore = 0;
  for (const auto& [id, node] : connection.graph().nodes) serialBefore = std::max(serialBefore, node.serial);
  std::unique_ptr<AggregateSource> source(new AggregateSource(connection.library(), shape, serialBefore));
  const Library& library = connection.library();
  source->module_ = library.contextLoadModule(connection.context(), "libpipewire-module-loopback",
                                              moduleArguments(shape).c_str(), nullptr);
  if (source->module_ == nullptr) return nullptr;
  static const pw_impl_module_events events = [] {
    pw_impl_module_events filled{};
    filled.version = PW_VERSION_IMPL_MODULE_EVENTS;
    filled.destroy = &AggregateSource::onDestroy;
    return filled;
  }();
  library.moduleAddListener(source->module_, &source->hook_, &events, source.get());
  return source;
}

AggregateSource::~AggregateSource() {
  if (module_ == nullptr) return;
  spa_hook_remove(&hook_);
  // Both streams go with the module, and PipeWire removes their nodes and links.
  library_.moduleDestroy(module_);
}

void AggregateSource::onDestroy(void* data) {
  auto* source = static_cast<AggregateSource*>(data);
  spa_hook_remove(&source->hook_);
  source->module_ = nullptr;
}

std::optional<std::uint32_t> AggregateSource::sourceNode(const Graph& graph) const {
  return ownNode(graph, shape_.uid, sourceId_);
}

std::optional<std::uint32_t> AggregateSource::feedNode(const Graph& graph) const {
  return ownNode(graph, shape_.feedName, feedId_);
}

std::optional<std::uint32_t> AggregateSource::ownNode(const Graph& graph, const std::string& name,
                                                      std::optional<std::uint32_t>& found) const {
  const auto ours = [&](const NodeState& node) {
    return node.name == name && node.serial > serialBefore_ && ownedByServer(graph, node);
  };
  if (found) {
    const auto shown = graph.nodes.find(*found);
    if (shown != graph.nodes.end() && ours(shown->second)) return found;
  }
  found.reset();
  for (const auto& [id, node] : graph.nodes) {
    if (ours(node)) return found = id;
  }
  return std::nullopt;
}

}  // namespace audio_server::pw
