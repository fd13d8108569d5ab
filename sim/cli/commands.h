#pragma once
// The sub-commands of tavrin-audio-sim.

#include <string>
#include <vector>

namespace sim::cli {

int serveCommand(const std::vector<std::string>& args);
int ctlCommand(const std::vector<std::string>& args);
int recordCommand(const std::vector<std::string>& args);
int playCommand(const std::vector<std::string>& args);

// {"error": message} on standard error.
void printError(const std::string& message);

}  // namespace sim::cli
