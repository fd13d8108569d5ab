#pragma once
// An aggregate as a source in PipeWire: a node with output ports only, which
// every device list offers as an input (GStreamer's PipeWire provider offers
// a node with input ports, such as a null sink, as an output). PipeWire's
// loopback module, loaded into the server's own context, makes it: a capture
// stream the server links the taps into (the feed) and a playback stream that
// is the source, copied on PipeWire's data thread and scheduled together. The
// module is PipeWire's own real-time code; its streams belong to a connection
// of the server's process (object.linger = false), so nothing outlives the server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/engines/pipewire/pipewire_connection.h"

namespace audio_server::pw {

class AggregateSource {
 public:
  struct Shape {
    std::string uid;        // the source's node.name
    std::string name;       // its node.description
    std::string positions;  // audio.position, "FL,FR" or "MONO"
    std::string feedName;   // the feed's node.name
    double rate = 48000;    // the graph's, which the feed's port layout must name
  };

  // Null when the module cannot be loaded.
  static std::unique_ptr<AggregateSource> make(const Connection& connection, const Shape& shape);
  ~AggregateSource();
  AggregateSource(const AggregateSource&) = delete;
  AggregateSource& operator=(const AggregateSource&) = delete;

  // The module ended itself: one of its streams failed or was removed under the server.
  bool gone() const { return module_ == nullptr; }
  // Global ids once the graph shows them: the node recorders link from, and the one the taps feed.
  std::optional<std::uint32_t> sourceNode(const Graph& graph) const;
  std::optional<std::uint32_t> feedNode(const Graph& graph) const;

 private:
  AggregateSource(const Library& library, Shape shape, std::uint64_t serialBefore)
      : library_(library), shape_(std::move(shape)), serialBefore_(serialBefore) {}
  static void onDestroy(void* data);
  // The server's node of that name made since this source was asked for.
  std::optional<std::uint32_t> ownNode(const Graph& graph, const std::string& name,
                                       std::optional<std::uint32_t>& found) const;

  const Library& library_;
  Shape shape_;
  // Nodes of an earlier source of the same names may still be in the graph while they go.
  std::uint64_t serialBefore_;
  // The ids last found, kept while the graph still shows them: the mirror asks on every dispatch.
  mutable std::optional<std::uint32_t> sourceId_;
  mutable std::optional<std::uint32_t> feedId_;
  pw_impl_module* module_ = nullptr;
  spa_hook hook_{};
};

}  // namespace audio_server::pw
