/*
 * Turns the command line into a running simulated audio system: options first, then the machine's
 * profile, then the socket, then the server. Arguments and profile are checked before the socket
 * is opened, so a bad profile leaves the path untouched. The status is 2 for bad arguments or a
 * bad profile, 1 when the socket cannot be had, 0 when another server already serves the path, and
 * otherwise what run() returns.
 */
#include <charconv>
#include <cmath>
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

// Seconds, a positive finite number.
std::optional<std::chrono::milliseconds> seconds(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number, so 5s is refused. The upper bound keeps the product with
  // 1000 well within llround's range; 1.5 gives 1500 ms.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0 ||
      value > 1e9) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(value * 1000));
}

}  // namespace

int serveCommand(const std::vector<std::string>& args) {
  std::optional<std::string> socketPath;
  std::optional<std::string> profilePath;
  Server::Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option in last place has no value and ends in the usage message, as does an --idle-exit
    // that seconds() refuses.
    const bool valued = i + 1 < args.size();
    if ((args[i] == "--socket" || args[i] == "--profile") && valued) {
      (args[i] == "--socket" ? socketPath : profilePath) = args[i + 1];
      ++i;
    } else if (args[i] == "--idle-exit" && valued && (options.idleExit = seconds(args[i + 1]))) {
      ++i;
    } else {
      printError("usage: tavrin-audio-sim serve [--socket PATH] [--profile FILE] [--idle-exit SECONDS]");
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
  // Declared last, the server is destroyed before the socket and the machine it was given.
  Server server(machine, socket, options);
  return server.run();
}

}  // namespace sim::cli
