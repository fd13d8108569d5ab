#pragma once
// What a relay writes about its microphone while its audio system goes away
// and comes back: the "aggregate_alive_changed" lines and the
// "microphone_restored" line.

#include <nlohmann/json.hpp>
#include <vector>

#include "support/background_process.h"

namespace testsupport {

struct RelayComeback {
  std::vector<nlohmann::json> alive;  // in order
  nlohmann::json restored;            // null when it never came
};

// Lines are read until "microphone_restored" (for at most `seconds`), and for
// `after` seconds more, for what comes late.
RelayComeback followComeback(BackgroundProcess& relay, double seconds, double after);

// Dead at most once, and alive last: the remade microphone works.
void expectToldDeadAtMostOnceThenAlive(const RelayComeback& comeback);

}  // namespace testsupport
