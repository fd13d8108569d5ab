#pragma once
#ifndef TAVRIN_SIM_BACKEND_INTERNALS
#error "a header of the sim backend, private to src/platform/sim/ and its tests"
#endif
// The process's one connection to the simulated audio system, opened on the
// first call. Notifications that arrive while a call waits, or later on the
// socket, run their listener blocks on the main queue in arrival order.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_system.h"
#include "sim/protocol/channel.h"
#include "sim/protocol/socket_location.h"

namespace platform {

using namespace hal;  // NOLINT(google-build-using-namespace)

class SimConnection {
 public:
  // Where the server is looked for, and what starts one at the default location.
  struct Where {
    sim::wire::SimEnvironment environment;
    std::string serverProgram;  // empty: the tavrin-audio-sim beside this executable
  };

  // The process's own, located from its environment on the first call.
  static SimConnection& shared();

  // A connection of its own (tests). One that added listeners must live until exit.
  explicit SimConnection(Where where) : where_(std::move(where)) {}
  SimConnection(const SimConnection&) = delete;
  SimConnection& operator=(const SimConnection&) = delete;

  // nullopt when no audio system answers.
  std::optional<sim::wire::Response> call(sim::wire::Request request);
  // The socket of the server this process uses (started if it may be);
  // nullopt when none answers.
  std::optional<std::string> serverSocket();
  // An add_listener call whose block is kept under the ID the server gives.
  std::optional<sim::wire::Response> addListener(sim::wire::Request request, PropertyListenerBlock block);

 private:
  SimConnection() = default;
  bool connected();
  bool connect();
  void post(const std::vector<sim::wire::Notification>& notices);
  void onReadable();

  std::optional<Where> where_;  // nullopt: this process's environment
  std::mutex mutex_;
  std::unique_ptr<sim::wire::Channel> channel_;
  std::vector<std::unique_ptr<sim::wire::Channel>> retired_;
  bool located_ = false;
  std::string socketPath_;
  bool isDefault_ = false;
  bool triedStart_ = false;
  bool watched_ = false;  // the channel's descriptor is a main-queue source
  std::map<std::uint32_t, PropertyListenerBlock> blocks_;
};

}  // namespace platform
