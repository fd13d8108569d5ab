/*
 * Runs the server from its command line to its exit status. Flags, log and profile are handled
 * first, then the socket is claimed, an engine opened, a simulated machine filled from its
 * profile, and the server built and run. Relative paths for the log and profile must be used
 * before the change to "/". The machine, socket and engine are declared ahead of the server, so
 * they outlive it. Status 2 means bad usage or a bad profile, 1 that serving could not start.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "server/cli/commands.h"
#include "server/engines/engine_choice.h"
#include "server/engines/lost_daemon_marker.h"
#include "server/engines/sim/profile.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/socket_location.h"
#include "server/server/server.h"
#include "server/server/server_log.h"
#include "server/server/waiting_room.h"

namespace audio_server::cli {

namespace {

std::optional<nlohmann::json> readProfile(const std::string& path, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read profile " + path;
    return std::nullopt;
  }
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto profile = wire::decodeJson(text);
  if (!profile)
    *error =
        "profile " + path + " is not JSON (or nests deeper than " + std::to_string(wire::kMaxJsonDepth) + ")";
  return profile;
}

// Seconds, a positive finite number.
std::optional<std::chrono::milliseconds> seconds(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts "inf" and "nan", so finiteness is tested separately. The upper bound keeps
  // the product below within the range of llround: "1.5" gives 1500 ms, and 1e9 gives 1e12.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0 ||
      value > 1e9) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(value * 1000));
}

// Each client takes a descriptor; the soft limit is often far below what the
// system allows us.
void raiseDescriptorLimit() {
  rlimit limit{};
  // Nothing to do when the soft limit already equals the hard one. Failure is ignored here and
  // below, and the server goes on with the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int serveCommand(const std::vector<std::string>& args) {
  constexpr const char* kUsage =
      "usage: tavrin-audio-server serve [--socket PATH] [--engine sim|pipewire|auto] [--profile FILE] "
      "[--idle-exit SECONDS] [--client-idle SECONDS] [--log FILE]";
  std::optional<std::string> socketPath;
  std::optional<std::string> profilePath;
  std::optional<std::string> logPath;
  // Optional because engineChoiceNamed assigns into it. An unknown name empties it but also ends
  // in the usage error, so it holds a value whenever the loop completes.
  std::optional<EngineChoice> choice = EngineChoice::automatic;
  Server::Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool valued = i + 1 < args.size();
    if ((args[i] == "--socket" || args[i] == "--profile" || args[i] == "--log") && valued) {
      (args[i] == "--socket" ? socketPath : args[i] == "--profile" ? profilePath : logPath) = args[i + 1];
      ++i;
    } else if (args[i] == "--idle-exit" && valued && (options.idleExit = seconds(args[i + 1]))) {
      ++i;
    } else if (args[i] == "--client-idle" && valued && seconds(args[i + 1])) {
      // Parsed once as the test and again here, so a refused value never replaces the default.
      options.clientIdle = *seconds(args[i + 1]);
      ++i;
    } else if (args[i] == "--engine" && valued && (choice = engineChoiceNamed(args[i + 1]))) {
      ++i;
    } else {
      printError(kUsage);
      return 2;
    }
  }
  // A profile describes a simulated machine.
  if (profilePath) {
    // Tested after the loop, so the order of --engine and --profile does not matter. With auto, a
    // profile selects the simulated engine.
    if (*choice == EngineChoice::pipewire) {
      printError("--profile describes the simulated machine: it needs --engine sim");
      return 2;
    }
    choice = EngineChoice::sim;
  }

  std::string error;
  // A log that cannot be opened never keeps the server from serving: it says so where it can.
  if (logPath && !openServerLog(*logPath, &error)) say({{"error", "no log: " + error}});
  std::optional<nlohmann::json> profile;
  if (profilePath) {
    profile = readProfile(*profilePath, &error);
    if (!profile) {
      printError(error);
      return 2;
    }
  }

  const auto location = audio_server::wire::locateSim(socketPath, &error);
  if (!location) {
    printError(error);
    return 1;
  }
  // Absolute, since the server leaves its working directory below.
  std::error_code ignored;
  const std::string path = std::filesystem::absolute(location->socketPath, ignored).string();
  ServerSocket socket;
  switch (socket.open(path, &error)) {
    // A server already on this socket counts as success, so a repeated start ends with status 0.
    case ServerSocket::Outcome::alreadyServed:
      say({{"event", "already_served"}, {"message", error}, {"socket", path}});
      return 0;
    case ServerSocket::Outcome::failed:
      printError(error);
      return 1;
    case ServerSocket::Outcome::listening:
      break;
  }
  // Hold no directory busy (a started-from folder could not be unmounted or removed).
  if (::chdir("/") != 0) {
    printError(std::string("cannot change to /: ") + std::strerror(errno));
    return 1;
  }
  // Before an engine may start a thread of its own.
  blockTerminationSignals();
  note({{"event", "starting"}, {"socket", path}});
  raiseDescriptorLimit();
  Machine machine;
  // Holds the listening descriptor while the engine is opened. What it releases is adopted by the
  // server before run().
  WaitingRoom waiting(socket.fd());
  const std::string directory = std::filesystem::path(path).parent_path().string();
  const auto engine =
      openEngine(*choice, machine, AutoChoice{directory, path + ".muted-streams", &waiting}, &error);
  if (!engine) {
    say({{"error", error}});
    return 1;
  }
  // With auto, the kind of engine is known only now, and only a simulated one has its machine
  // filled from a profile. JSON that parsed but does not describe a machine fails here with status
  // 2.
  if (engine->simulated()) {
    try {
      loadProfile(machine, profile ? *profile : defaultProfile());
    } catch (const std::exception& e) {
      say({{"error", std::string("profile: ") + e.what()}});
      return 2;
    }
  }
  // Declared outside the try block so that the server outlives it while constructor exceptions are
  // still caught.
  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>(machine, *engine, socket, options);
  } catch (const std::exception& e) {
    say({{"error", std::string("cannot serve: ") + e.what()}});
    return 1;
  }
  server->adopt(waiting.release());
  say({{"engine", std::string(engine->name())}, {"event", "serving"}, {"pid", ::getpid()}, {"socket", path}});
  // The status is kept so the lost-daemon mark can be made before returning destroys the server.
  const int status = server->run();
  // Before the clients see the connection close: the server they start next must know.
  if (!engine->simulated() && !engine->error().empty()) markDaemonLost(directory);
  return status;
}

}  // namespace audio_server::cli
