#pragma once
#ifndef TAVRIN_SERVER_BACKEND_INTERNALS
#error "a header of the server backend, private to src/platform/server/ and its tests"
#endif
// The process's one connection to the simulated audio system, opened on the
// first call. Notifications that arrive while a call waits, or later on the
// socket, run their listener blocks on the main queue in arrival order.
//
// No call waits on the server for longer than kServerWait: a server that has
// stopped (or cannot accept) makes calls fail with 'stop'. When the server
// goes away and one answers again (started here at the default location, or
// by anyone at a named socket), the connection is opened anew and every
// listener registered on it again, by the same object and address; each
// block then runs once, since anything may have changed meanwhile. A listener
// whose object the new server lacks is tried again whenever a notification
// arrives, so that one made again under the same ID is heard (and its block
// runs once then).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_system.h"
#include "platform/server/server_autostart.h"
#include "server/protocol/channel.h"
#include "server/protocol/socket_location.h"

namespace platform {

using namespace hal;  // NOLINT(google-build-using-namespace)

// How long a call, a connect or a send waits on the server.
inline constexpr std::chrono::milliseconds kServerWait{3000};

class ServerConnection {
 public:
  // Where the server is looked for, and what starts one at the default location.
  struct Where {
    audio_server::wire::ServerEnvironment environment;
    ServerStart start;
  };

  // The process's own, located from its environment on the first call.
  static ServerConnection& shared();

  // A connection of its own (tests). One that added listeners must live until exit.
  explicit ServerConnection(Where where) : where_(std::move(where)) {}
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // nullopt when no audio system answers.
  std::optional<audio_server::wire::Response> call(audio_server::wire::Request request);
  // The socket of the server this process uses (started if it may be);
  // nullopt when none answers.
  std::optional<std::string> serverSocket();
  // An add_listener call whose block is kept, and registered again with every
  // later server this connection reaches.
  std::optional<audio_server::wire::Response> addListener(audio_server::wire::Request request, PropertyListenerBlock block);

 private:
  struct Listener {
    AudioObjectID object = 0;
    AudioObjectPropertyAddress address{};
    PropertyListenerBlock block;
    bool registered = false;  // with the server of the current channel
  };

  ServerConnection() = default;
  // The calls below run with mutex_ held.
  bool connected();
  bool connect();
  int openSocket();
  void dropChannel();
  std::optional<audio_server::wire::Response> callOnChannel(const audio_server::wire::Request& request);
  void registerAgain();
  // Registers the listeners not registered yet; the indexes of those that now are.
  std::vector<std::size_t> registerPending(std::vector<audio_server::wire::Notification>& notices);
  void post(const std::vector<audio_server::wire::Notification>& notices);
  // Main queue.
  void watchChannel();
  void onReadable();
  void retryLater();

  std::optional<Where> where_;  // nullopt: this process's environment
  std::mutex mutex_;
  std::unique_ptr<audio_server::wire::Channel> channel_;
  bool answered_ = false;  // the channel has carried an answer
  std::vector<std::unique_ptr<audio_server::wire::Channel>> retired_;
  bool located_ = false;
  std::string socketPath_;
  bool isDefault_ = false;
  // After a call ran out of time, calls fail at once until then: a stopped
  // server costs a command one wait, not one per call.
  std::chrono::steady_clock::time_point quietUntil_{};
  // A server is started at most once per kServerWait.
  std::chrono::steady_clock::time_point nextStart_{};
  bool watched_ = false;   // the channel's descriptor is a main-queue source
  bool retrying_ = false;  // the reconnect timer runs
  std::vector<Listener> listeners_;
  std::map<std::uint32_t, std::size_t> byServerId_;  // into listeners_
};

}  // namespace platform
