#pragma once
// Keeps the model in step with a PipeWire graph: devices and process objects
// get the model's own IDs, never reused, matched to PipeWire by object.serial
// (devices) and PID (processes). Every difference becomes the same property
// change, and so the same notification, that the simulated machine makes.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "server/engines/pipewire/graph.h"
#include "server/model/machine.h"

namespace audio_server::pw {

class ModelMirror {
 public:
  explicit ModelMirror(Machine& machine) : machine_(machine) {}

  // `kept`: processes whose object stays while they have no stream in the graph.
  // `aggregateNodes`: the node realising each of the server's aggregates, by model ID.
  void apply(const Graph& graph, const std::set<pid_t>& kept = {},
             const std::map<AudioObjectID, std::uint32_t>& aggregateNodes = {});

  // The node serial behind a model device; none for an unknown ID.
  std::optional<std::uint64_t> serialOf(AudioObjectID device) const;

 private:
  void applyDevices(const Graph& graph);
  void applyDefaults(const Graph& graph);
  void applyProcesses(const Graph& graph, const std::set<pid_t>& kept);
  void applyAggregates(const Graph& graph, const std::map<AudioObjectID, std::uint32_t>& nodes);

  Machine& machine_;
  std::map<std::uint64_t, AudioObjectID> devices_;  // by node serial
  std::map<pid_t, AudioObjectID> processes_;
};

}  // namespace audio_server::pw
