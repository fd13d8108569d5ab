/*
 * Translates the raw graph into devices, processes, rates and volumes, and converts the metadata
 * strings that carry rates and default nodes. Devices and processes are both built by walking
 * nodes in serial order, so their order does not depend on reused global ids. Ownership decides
 * much of the result: nodes of the server's own client are dropped from the devices, but as
 * streams they may stand for another process. No state is kept between calls.
 */
#include "server/engines/pipewire/graph_mapping.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>

namespace audio_server::pw {

namespace {

// Ordered by serial: the order in which PipeWire made them.
template <class Visit>
void nodesBySerial(const Graph& graph, Visit visit) {
  // The map runs by global id, so a copy is sorted: id 55 with serial 70 is visited before id 40
  // with serial 90.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  for (const auto& [id, node] : graph.nodes) order.emplace_back(node.serial, id);
  std::sort(order.begin(), order.end());
  for (const auto& [serial, id] : order) visit(id, graph.nodes.at(id));
}

// The daemon sets a client's PID from its socket; a node may name another
// process only when the server made it, for the client it plays for.
bool madeForAnother(const Graph& graph, const NodeState& node) {
  return node.processId && *node.processId > 0 && ownedByServer(graph, node);
}

}  // namespace

// A node whose client is not in the graph, or whose client has no PID yet, counts as not owned.
bool ownedByServer(const Graph& graph, const NodeState& node) {
  if (!node.clientId) return false;
  const auto client = graph.clients.find(*node.clientId);
  return client != graph.clients.end() && client->second.pid && *client->second.pid == graph.serverPid;
}

bool isDeviceClass(std::string_view mediaClass) {
  return mediaClass == "Audio/Sink" || mediaClass == "Audio/Source" || mediaClass == "Audio/Duplex";
}

bool isStreamClass(std::string_view mediaClass) {
  return mediaClass == "Stream/Output/Audio" || mediaClass == "Stream/Input/Audio";
}

bool isOutputStream(std::string_view mediaClass) { return mediaClass == "Stream/Output/Audio"; }

// The most specific claim wins: the process named on a node the server made, then the relayed
// application, then the client's own PID. A client with PID 500 that relays for 812 yields 812. A
// result also guarantees that the node's client is in the graph, which processesOf relies on.
std::optional<pid_t> streamPid(const Graph& graph, const NodeState& node) {
  if (!node.clientId) return std::nullopt;
  const auto client = graph.clients.find(*node.clientId);
  if (client == graph.clients.end() || !client->second.pid) return std::nullopt;
  if (madeForAnother(graph, node)) return *node.processId;
  return client->second.relayedPid.value_or(*client->second.pid);
}

double graphRate(const Graph& graph) { return graph.forceRate > 0 ? graph.forceRate : graph.clockRate; }

double nodeRate(const NodeState& node, const Graph& graph) {
  // With a clock rate of 48000, a running node whose format says 44100 reports 44100. Once it
  // stops, or when a rate is forced, the graph's rate is reported instead.
  if (graph.forceRate <= 0 && node.running && node.formatRate && *node.formatRate > 0)
    return *node.formatRate;
  return graphRate(graph);
}

bool rateAllowed(double rate, const Graph& graph) {
  // The fallback compares with the clock rate, not with a forced rate.
  if (graph.allowedRates.empty()) return rate == graph.clockRate;
  return std::find(graph.allowedRates.begin(), graph.allowedRates.end(), rate) != graph.allowedRates.end();
}

std::vector<DeviceView> devicesOf(const Graph& graph) {
  // Monitor ports carry what a sink plays back out again; they are not channels of its own.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> channels;  // node -> (in ports, out ports)
  for (const auto& [id, port] : graph.ports) {
    if (port.monitor) continue;
    auto& counts = channels[port.node];
    // A stereo sink with two input ports and two monitor outputs counts as two in and none out, so
    // it does not appear to capture.
    ++(port.input ? counts.first : counts.second);
  }
  std::vector<DeviceView> devices;
  nodesBySerial(graph, [&](std::uint32_t id, const NodeState& node) {
    // The server's own sources are aggregates, which the model holds already.
    if (!node.infoSeen || !isDeviceClass(node.mediaClass) || ownedByServer(graph, node)) return;
    DeviceView device;
    device.serial = node.serial;
    device.node = id;
    device.uid = node.name;
    device.name = node.description.empty() ? node.name : node.description;
    const auto found = channels.find(id);
    // A node with no counted ports is still listed, with zero channels both ways.
    if (found != channels.end()) {
      device.outputChannels = found->second.first;  // a sink plays what enters its input ports
      device.inputChannels = found->second.second;  // a source captures what leaves its output ports
    }
    device.rate = nodeRate(node, graph);
    device.running = node.running;
    device.mute = node.mute.value_or(false);
    device.volume = volumeScalar(node.channelVolumes);
    devices.push_back(std::move(device));
  });
  return devices;
}

std::vector<ProcessView> processesOf(const Graph& graph) {
  std::vector<ProcessView> processes;
  nodesBySerial(graph, [&](std::uint32_t, const NodeState& node) {
    if (!node.infoSeen || !isStreamClass(node.mediaClass)) return;
    const auto found = streamPid(graph, node);
    if (!found) return;
    const pid_t pid = *found;
    // No check against end() is needed, because streamPid returned a value only after finding this
    // client.
    const auto client = graph.clients.find(*node.clientId);
    const bool forAnother = madeForAnother(graph, node);
    auto process = std::find_if(processes.begin(), processes.end(),
                                [pid](const ProcessView& p) { return p.pid == pid; });
    if (process == processes.end()) {
      processes.push_back(ProcessView{pid, {}, false, false});
      // push_back may reallocate the vector, so the iterator is taken again from the end.
      process = processes.end() - 1;
    }
    // The first stream that offers a name settles it; later streams of the same PID are consulted
    // only while it is still empty. Application ids are tried before binaries, node before client.
    // For a node made for another process the client's entries are skipped, since they would name
    // the server.
    if (process->bundleID.empty()) {
      static const std::string kNone;
      const ClientState& named = client->second;
      for (const std::string* candidate :
           {&node.applicationId, forAnother ? &kNone : &named.applicationId, &node.applicationBinary,
            forAnother ? &kNone : &named.applicationBinary}) {
        if (!candidate->empty()) {
          process->bundleID = *candidate;
          break;
        }
      }
    }
    process->running = process->running || node.running;
    process->runningOutput = process->runningOutput || (node.running && isOutputStream(node.mediaClass));
  });
  return processes;
}

float volumeScalar(const std::vector<float>& channelVolumes) {
  // Without known volumes the device reads as full scale, which also avoids dividing by zero
  // below.
  if (channelVolumes.empty()) return 1.0F;
  const float sum = std::accumulate(channelVolumes.begin(), channelVolumes.end(), 0.0F);
  // Channels at 0.25 and 0 average 0.125, which shows as 0.5. A negative sum is raised to 0 first.
  return std::cbrt(std::max(0.0F, sum / static_cast<float>(channelVolumes.size())));
}

float linearVolume(float scalar) {
  const float clamped = std::clamp(scalar, 0.0F, 1.0F);
  // Cubing undoes the cube root in volumeScalar: 0.5 becomes 0.125, and 1.5 is first clamped to 1.
  return clamped * clamped * clamped;
}

std::vector<double> parseRates(std::string_view text) {
  std::vector<double> rates;
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  while (at < end) {
    // Everything but a digit is a separator, so brackets, commas and spaces need no handling of
    // their own.
    if (*at < '0' || *at > '9') {
      ++at;
      continue;
    }
    double rate = 0;
    const auto [next, error] = std::from_chars(at, end, rate);
    // A number out of range ends the parse, and the rates read before it are still returned.
    if (error != std::errc()) break;
    if (rate > 0) rates.push_back(rate);
    at = next;
  }
  return rates;
}

std::optional<std::string> defaultNodeName(std::string_view json) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so yields none.
  const auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::string defaultNodeValue(std::string_view nodeName) {
  // Going through the JSON library escapes quotes and backslashes in the name, so defaultNodeName
  // reads the same name back.
  return nlohmann::json{{"name", std::string(nodeName)}}.dump();
}

}  // namespace audio_server::pw
