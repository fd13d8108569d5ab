#pragma once
// One connection to a PipeWire daemon on a loop the server iterates itself:
// its descriptor joins the server's epoll set, and nothing here waits longer
// than the bound a caller gives. It mirrors the nodes, ports, clients and
// the "default" and "settings" metadata into a Graph, and sends changes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/engines/pipewire/graph.h"
#include "server/engines/pipewire/pipewire_library.h"

namespace audio_server::pw {

class Connection {
 public:
  // Connects to the daemon libpipewire finds for this user (PIPEWIRE_REMOTE,
  // PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR) and waits, at most `bound`, until
  // the graph is mirrored. Null with *error set when no daemon answers.
  static std::unique_ptr<Connection> open(const Library& library, std::chrono::milliseconds bound,
                                          std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const;
  // Handles what has arrived without waiting; false once the daemon is gone.
  bool dispatch();
  // Handles events until `done` holds or `bound` has passed; false when it did not hold.
  template <class Done>
  bool waitUntil(Done done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (lost() || !iterateUntil(deadline)) return false;
    }
    return true;
  }
  // A roundtrip: everything sent before has been handled by the daemon. False on timeout or loss.
  bool roundtrip(std::chrono::milliseconds bound);
  // The same without waiting: a sequence number (negative on failure) whose done synced() then shows.
  int sync();
  bool synced(int seq) const;

  bool lost() const { return !lostReason_.empty(); }
  const std::string& lostReason() const { return lostReason_; }
  const Graph& graph() const { return graph_; }

  // Writes a key of the "default" or "settings" metadata (subject 0); false when that metadata is missing.
  bool setMetadata(std::string_view metadata, const char* key, const char* type, const std::string& value);
  // Writes the node's Props; false when the node is not known.
  bool setNodeProps(std::uint32_t node, std::optional<bool> mute, const std::vector<float>& channelVolumes);

  // What the objects and streams the server makes in PipeWire are made through.
  pw_core* core() const;
  pw_registry* registry() const;
  // Where the modules the server loads run: on this loop, each with a core of its own. (Sharing
  // the core above would leave an unloaded loopback module's listeners on it: PipeWire 0.3.65.)
  pw_context* context() const;
  const Library& library() const { return library_; }

  struct Objects;  // the proxies and their listeners

 private:
  explicit Connection(const Library& library);
  // One wait on the loop, never past the deadline; false when the deadline has passed.
  bool iterateUntil(std::chrono::steady_clock::time_point deadline);

  const Library& library_;
  std::unique_ptr<Objects> objects_;
  Graph graph_;
  std::string lostReason_;
};

// Mute and channel volumes (each when given) of a node through its proxy.
bool setNodeProps(pw_proxy* node, std::optional<bool> mute, const std::vector<float>& channelVolumes);

}  // namespace audio_server::pw
