#pragma once
// Answers one client request from the machine.

#include "sim/model/machine.h"
#include "sim/protocol/wire.h"

namespace sim {

wire::Response handleRequest(Machine& machine, const wire::Request& request, Owner owner);

}  // namespace sim
