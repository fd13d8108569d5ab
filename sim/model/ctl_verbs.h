#pragma once
// The `ctl` verbs that set the machine up and inject faults, as the server
// runs them. A request is {"verb": name, ...arguments}; arguments are typed
// already (numbers as numbers, four-character codes as their 32-bit values).

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sim/model/machine.h"

namespace sim {

// A verb that cannot be carried out; the message is for the user.
struct CtlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The verb's JSON answer. Raises CtlError (or std::invalid_argument for a bad argument).
nlohmann::json runCtlVerb(Machine& machine, const nlohmann::json& request);

}  // namespace sim
