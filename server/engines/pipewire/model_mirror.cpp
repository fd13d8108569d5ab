/*
 * Brings the machine model in line with one snapshot of the PipeWire graph. A pass derives device
 * and process views from the graph, adds a model object for a key not met before, pushes the
 * current values into those already known, and removes objects whose key has gone. Two maps that
 * live from pass to pass tie node serials and PIDs to model IDs. Devices are handled first,
 * because the defaults are then looked up by UID among them; aggregates come last and get only a
 * nominal rate.
 */
#include "server/engines/pipewire/model_mirror.h"

#include <set>
#include <vector>

#include "server/engines/pipewire/graph_mapping.h"
#include "server/model/property.h"

namespace audio_server::pw {

namespace {

// A direction has at most one stream, which carries all its channels: 2 channels give {2}, while 0
// channels give an empty list and not {0}.
std::vector<std::uint32_t> streams(std::uint32_t channels) {
  return channels == 0 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{channels};
}

}  // namespace

std::optional<std::uint64_t> ModelMirror::serialOf(AudioObjectID device) const {
  for (const auto& [serial, id] : devices_) {
    if (id == device) return serial;
  }
  return std::nullopt;
}

void ModelMirror::apply(const Graph& graph, const std::set<pid_t>& kept,
                        const std::map<AudioObjectID, std::uint32_t>& aggregateNodes) {
  applyDevices(graph);
  applyDefaults(graph);
  applyProcesses(graph, kept);
  applyAggregates(graph, aggregateNodes);
}

void ModelMirror::applyDevices(const Graph& graph) {
  const auto views = devicesOf(graph);
  std::set<std::uint64_t> present;
  for (const auto& view : views) {
    present.insert(view.serial);
    auto found = devices_.find(view.serial);
    if (found == devices_.end()) {
      DeviceParams params;
      params.uid = view.uid;
      params.name = view.name;
      params.inputStreams = streams(view.inputChannels);
      params.outputStreams = streams(view.outputChannels);
      params.rate = view.rate;
      // One mute and one volume for the whole node, as the desktop's mixer shows them.
      params.mute = ControlPlacement::main;
      params.volume = ControlPlacement::main;
      const AudioObjectID id = machine_.addDevice(params);
      found = devices_.emplace(view.serial, id).first;
    }
    const AudioObjectID id = found->second;
    const AudioObject* device = machine_.object(id);
    if (device == nullptr) continue;
    // Channel counts can change after the device was added, so the layout is compared on each pass
    // and set only when it differs. An unchanged {2} in and {} out makes no call.
    if (device->inputStreams != streams(view.inputChannels) ||
        device->outputStreams != streams(view.outputChannels)) {
      machine_.setStreams(id, streams(view.inputChannels), streams(view.outputChannels));
    }
    machine_.setNominalRate(id, view.rate);
    machine_.setRunning(id, view.running);
    machine_.setControl(id, kAudioDevicePropertyMute, 0, bytesOf(std::uint32_t{view.mute}));
    machine_.setControl(id, kAudioDevicePropertyVolumeScalar, 0, bytesOf(view.volume));
  }
  // erase() returns the next entry, so the iterator is advanced by hand only for devices that
  // stay.
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (present.count(it->first) != 0) {
      ++it;
      continue;
    }
    machine_.removeObject(it->second);  // not alive first, then out of the list
    it = devices_.erase(it);
  }
}

void ModelMirror::applyDefaults(const Graph& graph) {
  for (const auto& [selector, name] :
       {std::pair{kAudioHardwarePropertyDefaultOutputDevice, &graph.defaultSink},
        std::pair{kAudioHardwarePropertyDefaultInputDevice, &graph.defaultSource}}) {
    // 0 stands for no default. An empty name and a name that no model device has as its UID both
    // end here.
    AudioObjectID wanted = 0;
    if (!name->empty()) {
      const auto matches = machine_.devicesWithUID(*name);
      if (!matches.empty()) wanted = matches.front();
    }
    if (machine_.defaultDevice(selector) == wanted) continue;
    // A device without channels in that direction yet cannot be the default: none until it has them.
    if (machine_.setDefaultDevice(selector, wanted, true) != 0) machine_.setDefaultDevice(selector, 0, true);
  }
}

void ModelMirror::applyProcesses(const Graph& graph, const std::set<pid_t>& kept) {
  std::set<pid_t> present;
  for (const auto& view : processesOf(graph)) {
    present.insert(view.pid);
    const auto found = processes_.find(view.pid);
    if (found == processes_.end()) {
      ProcessParams params;
      params.pid = view.pid;
      params.bundleID = view.bundleID;
      params.running = view.running;
      params.runningOutput = view.runningOutput;
      // An ID of 0 means the model made no object. It is not recorded, so the next pass tries that
      // PID again.
      if (const AudioObjectID id = machine_.addProcess(params); id != 0) processes_.emplace(view.pid, id);
      continue;
    }
    machine_.setProcessRunning(found->second, view.running);
    machine_.setProcessOutput(found->second, view.runningOutput);
  }
  for (auto it = processes_.begin(); it != processes_.end();) {
    if (present.count(it->first) != 0) {
      ++it;
      continue;
    }
    // Reached only for a process without a view in this graph. `kept` merely spares an object that
    // exists already; it does not create one for a PID that was never seen.
    if (kept.count(it->first) != 0) {
      // Between two streams of a live client: the same object, playing nothing (taps keep covering it).
      machine_.setProcessRunning(it->second, false);
      machine_.setProcessOutput(it->second, false);
      ++it;
      continue;
    }
    machine_.removeObject(it->second);
    it = processes_.erase(it);
  }
}

void ModelMirror::applyAggregates(const Graph& graph, const std::map<AudioObjectID, std::uint32_t>& nodes) {
  // The server's aggregates are no mirrored devices, yet they run in the same graph: at its one rate.
  for (const AudioObjectID id : machine_.devices()) {
    const AudioObject* device = machine_.object(id);
    if (device == nullptr || !device->isAggregate) continue;
    const auto realised = nodes.find(id);
    // An aggregate without an entry in `nodes`, and one whose node is not in the graph, both come
    // out as end() and take the graph's rate in the next line.
    const auto node = realised == nodes.end() ? graph.nodes.end() : graph.nodes.find(realised->second);
    machine_.setNominalRate(id, node == graph.nodes.end() ? graphRate(graph) : nodeRate(node->second, graph));
  }
}

}  // namespace audio_server::pw
