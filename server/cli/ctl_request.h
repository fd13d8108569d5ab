#pragma once
// `ctl` verbs and flags (`add-device --uid U --out 2`) as the typed JSON
// request the server runs: numbers as numbers, four-character codes as their
// 32-bit values, repeated list flags as arrays.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace audio_server::cli {

// args: the verb, then its flags (no --socket). nullopt with *error for a
// malformed command line.
std::optional<nlohmann::json> ctlRequest(const std::vector<std::string>& args, std::string* error);

}  // namespace audio_server::cli
