#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "sim/cli/commands.h"
#include "sim/model/profile.h"
#include "sim/protocol/socket_location.h"
#include "sim/server/server.h"

namespace sim::cli {

namespace {

std::optional<nlohmann::json> readProfile(const std::string& path, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read profile " + path;
    return std::nullopt;
  }
  auto profile = nlohmann::json::parse(file, nullptr, false);
  if (profile.is_discarded()) {
    *error = "profile " + path + " is not JSON";
    return std::nullopt;
  }
  return profile;
}

}  // namespace

int serveCommand(const std::vector<std::string>& args) {
  std::optional<std::string> socketPath;
  std::optional<std::string> profilePath;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--socket" || args[i] == "--profile") && i + 1 < args.size()) {
      (args[i] == "--socket" ? socketPath : profilePath) = args[i + 1];
      ++i;
    } else {
      printError("usage: tavrin-audio-sim serve [--socket PATH] [--profile FILE]");
      return 2;
    }
  }

  std::string error;
  Machine machine;
  try {
    if (profilePath) {
      const auto profile = readProfile(*profilePath, &error);
      if (!profile) {
        printError(error);
        return 2;
      }
      loadProfile(machine, *profile);
    } else {
      loadProfile(machine, defaultProfile());
    }
  } catch (const std::exception& e) {
    printError(std::string("profile: ") + e.what());
    return 2;
  }

  const auto location = sim::wire::locateSim(socketPath, &error);
  if (!location) {
    printError(error);
    return 1;
  }
  ServerSocket socket;
  switch (socket.open(location->socketPath, &error)) {
    case ServerSocket::Outcome::alreadyServed:
      return 0;  // someone else serves this path already
    case ServerSocket::Outcome::failed:
      printError(error);
      return 1;
    case ServerSocket::Outcome::listening:
      break;
  }
  Server server(machine, socket);
  return server.run();
}

}  // namespace sim::cli
