#pragma once
// What the server knows of a PipeWire daemon's graph: plain data, filled by
// the connection and read by the mapping into the model. Keys are PipeWire's
// global ids, which it reuses; object.serial is what stays unique.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace audio_server::pw {

struct NodeState {
  std::uint64_t serial = 0;
  std::string mediaClass;
  std::string name;         // node.name
  std::string description;  // node.description
  std::optional<std::uint32_t> clientId;
  std::string applicationId;      // application.id
  std::string applicationBinary;  // application.process.binary
  std::optional<pid_t> processId;  // application.process.id, believed only on the server's own nodes
  bool infoSeen = false;          // the node's own info (full properties, state) has arrived
  bool running = false;
  std::optional<bool> mute;
  std::vector<float> channelVolumes;  // linear, as Props holds them
  std::optional<double> formatRate;   // from the Format param while it has one
};

struct PortState {
  std::uint32_t node = 0;
  bool input = false;
  bool monitor = false;
  std::string channel{};  // audio.channel: FL, FR, MONO, ...
};

struct LinkState {
  std::uint32_t outputNode = 0;
  std::uint32_t outputPort = 0;
  std::uint32_t inputNode = 0;
  std::uint32_t inputPort = 0;
};

struct ClientState {
  std::optional<pid_t> pid;  // pipewire.sec.pid, set by the daemon
  std::string applicationId;
  std::string applicationBinary;
  std::optional<pid_t> relayedPid{};  // the application pipewire-pulse serves over this client
};

struct Graph {
  // Bumped by every event that may have changed what follows; the mirror follows only when it moved.
  std::uint64_t generation = 0;
  // The server's own PID: its client's nodes stand for the processes they name.
  pid_t serverPid = 0;
  std::map<std::uint32_t, NodeState> nodes;
  std::map<std::uint32_t, PortState> ports;
  std::map<std::uint32_t, LinkState> links;
  std::map<std::uint32_t, ClientState> clients;
  // node.name of the effective defaults ("default" metadata); empty when none.
  std::string defaultSink;
  std::string defaultSource;
  // The "settings" metadata: 0 when the graph's rate is not forced.
  double clockRate = 48000;
  double forceRate = 0;
  std::vector<double> allowedRates;
};

}  // namespace audio_server::pw
