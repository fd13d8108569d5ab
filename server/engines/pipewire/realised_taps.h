#pragma once
// The model's taps and aggregates realised in PipeWire, kept true as the graph
// and the model change. A tap is a node of its own that mixes the output
// streams it covers (no media class, so the session manager neither lists nor
// links it); an aggregate is a source named by its UID, fed from its taps'
// monitor ports, that recorders pick like any other input.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/engines/pipewire/aggregate_source.h"
#include "server/engines/pipewire/coverage.h"
#include "server/engines/pipewire/created_object.h"
#include "server/engines/pipewire/muted_streams_record.h"

namespace audio_server::pw {

class RealisedTaps {
 public:
  // `recordPath`: where the streams taken off their sinks are kept while they are.
  explicit RealisedTaps(std::string recordPath) : record_(std::move(recordPath)) {}

  // Puts back on their sinks the streams a dead server had taken off; whether anything was sent.
  bool putBack(const Connection& connection);
  // Brings PipeWire in line with the model; whether anything was sent.
  // Also reports to the model which aggregates are recorded.
  bool apply(Machine& machine, const Connection& connection);
  // Takes every tap and aggregate out of PipeWire now and puts muted streams back on their sinks
  // (the server is ending); whether anything was sent.
  bool release(const Connection& connection);
  // The node realising each aggregate, by model ID (global ids), once PipeWire has made it.
  std::map<AudioObjectID, std::uint32_t> aggregateNodes(const Graph& graph) const;

 private:
  struct NodeShape {
    std::string name;
    std::string description;
    std::string positions;  // audio.position
    std::string feed;       // an aggregate's: the node.name its taps feed
    bool operator==(const NodeShape&) const = default;
  };
  struct Realised {
    NodeShape shape;
    std::unique_ptr<CreatedObject> node;      // a tap's
    std::unique_ptr<AggregateSource> source;  // an aggregate's
  };

  bool applyNodes(Machine& machine, const Connection& connection, RealisedNodes& nodes);
  // Removes an aggregate's node, ending first the streams that record it.
  void remove(Realised& aggregate, const Connection& connection);
  bool applyLinks(const Coverage& coverage, const Connection& connection);
  bool applyMutes(const Coverage& coverage, const Connection& connection);
  bool restore(std::uint32_t stream, std::uint32_t sink, const Connection& connection);
  // Removes the links that put the stream back; whether it had any.
  bool unrestore(std::uint32_t stream, const Connection& connection);
  // Links of the server's own making, by global id.
  bool ours(std::uint32_t link) const;
  // The streams off their sinks now, as the record keeps them.
  std::vector<MutedStream> offSinkNow(const Graph& graph) const;

  std::map<AudioObjectID, Realised> taps_;
  std::map<AudioObjectID, Realised> aggregates_;
  std::map<PortPair, std::unique_ptr<CreatedObject>> links_;
  // Muted streams, by node, and the sink the session manager had linked each to.
  std::map<std::uint32_t, std::uint32_t> offSink_;
  // Links that put a stream back on its sink once it is no longer muted. They linger, so that
  // the stream stays on its sink after the server ends (the session manager, believing it still
  // linked, would not link it again).
  std::map<std::uint32_t, std::vector<std::unique_ptr<CreatedObject>>> restored_;
  // Session-manager links asked to go, until the graph shows them gone.
  std::set<std::uint32_t> removing_;
  MutedStreamsRecord record_;
  // Links that put back what a dead server took off; lingering, like those in restored_.
  std::vector<std::unique_ptr<CreatedObject>> putBack_;
};

}  // namespace audio_server::pw
