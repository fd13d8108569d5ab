#pragma once
// Answers one client request from the machine.

#include <sys/types.h>

#include <cstdint>

#include "server/engines/engine.h"
#include "server/model/machine.h"
#include "server/protocol/wire.h"

namespace audio_server {

// Who asks: the connection's listener owner and its peer's PID.
struct Caller {
  Owner owner = 0;
  pid_t pid = 0;
  // Requests the server answered before this one, on every connection:
  // `ctl ping` reports it, so what a client costs in round trips can be
  // counted from outside.
  std::uint64_t requestsBefore = 0;
};

// What a request asks of the server itself, besides its answer.
struct ServerOrders {
  bool shutdown = false;  // end once the answer has left
};

wire::Response handleRequest(Machine& machine, Engine& engine, const wire::Request& request,
                             const Caller& caller, ServerOrders& orders);

}  // namespace audio_server
