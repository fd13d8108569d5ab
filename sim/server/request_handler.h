#pragma once
// Answers one client request from the machine.

#include <sys/types.h>

#include "sim/model/audio_router.h"
#include "sim/model/machine.h"
#include "sim/protocol/wire.h"

namespace sim {

// Who asks: the connection's listener owner and its peer's PID.
struct Caller {
  Owner owner = 0;
  pid_t pid = 0;
};

wire::Response handleRequest(Machine& machine, AudioRouter& router, const wire::Request& request,
                             const Caller& caller);

}  // namespace sim
