#pragma once
// One client of the server: its descriptor, credentials and buffered I/O.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "posix/unique_fd.h"
#include "server/engines/engine.h"
#include "server/model/machine.h"
#include "server/protocol/frame_reader.h"
#include "server/protocol/wire.h"
#include "server/server/client_limits.h"

namespace audio_server {

// An answer that waits on the engine, with what the call still has to do once it goes.
struct HeldAnswer {
  Ticket ticket = 0;
  wire::Request request;
  wire::Response response;
  bool shutdown = false;
};

struct Connection {
  posix::UniqueFd fd;
  Owner owner = 0;
  pid_t pid = 0;
  wire::FrameReader input;
  std::string output;       // not yet taken by the peer
  std::uint32_t armed = 0;  // the epoll events watched for it
  bool closing = false;     // closed once its output has left; reads nothing more
  bool paused = false;      // its requests wait unread until it takes its answers
  // Its calls after this one wait unread until it has gone, so that they keep their order.
  std::optional<HeldAnswer> held;
  std::size_t listeners = 0;  // registered by this client
  std::size_t accounted = 0;  // its share of the server's total, as last counted
  bool streamed = false;      // it started a stream
  std::chrono::steady_clock::time_point lastHeard;
  // Descriptors that leave with the output's byte at passAt (a player's shared block).
  std::vector<posix::UniqueFd> passing;
  std::size_t passAt = 0;

  // Something of it lives in the server beyond the connection itself.
  bool holdsSomething() const { return listeners > 0 || streamed; }

  // What the server holds for this client.
  std::size_t footprint() const {
    return input.unconsumed().size() + output.size() + listeners * kListenerBytes;
  }
};

}  // namespace audio_server
