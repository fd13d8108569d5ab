#pragma once
// The `ctl` verbs that set the machine up and inject faults, as the server
// runs them. A request is {"verb": name, ...arguments}; arguments are typed
// already (numbers as numbers, four-character codes as their 32-bit values).

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/model/machine.h"

namespace audio_server {

// A verb that cannot be carried out; the message is for the user.
struct CtlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a verb's flags hold, as the command line reads them.
enum class CtlArg { text, integer, number, boolean, selector, status, idList, textList, present };

struct CtlFlag {
  const char* name;  // without the dashes
  const char* key;   // in the request
  CtlArg type;
};

// The one list of verbs: the command line, the server and the help text read it.
struct CtlVerb {
  const char* name;
  std::vector<CtlFlag> flags;
  const char* help;                                        // the flags, as a user writes them
  nlohmann::json (*run)(Machine&, const nlohmann::json&);  // null: the server answers it itself
};

const std::vector<CtlVerb>& ctlVerbs();
const CtlVerb* findCtlVerb(std::string_view name);
// One line per verb with its flags.
std::string ctlVerbsHelp();

// Flags that name the same thing two ways ("--uid and --id are exclusive"); nullopt when none clash.
std::optional<std::string> contradictoryFlags(const nlohmann::json& request);

// The verb's JSON answer. Raises CtlError (or std::invalid_argument for a bad argument).
nlohmann::json runCtlVerb(Machine& machine, const nlohmann::json& request);

}  // namespace audio_server
