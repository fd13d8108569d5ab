#pragma once
#ifndef TAVRIN_SERVER_BACKEND_INTERNALS
#error "a header of the server backend, private to src/platform/server/ and its tests"
#endif
// The process's one connection to the simulated audio system, opened on the
// first call. Notifications that arrive while a call waits, or later on the
// socket, run their listener blocks on the main queue in arrival order.
//
// No call waits on the server for longer than kServerWait, nor past what is
// left of the command's waiting budget (platform/wait_budget.h): a server
// that has stopped (or cannot accept) makes calls fail with 'stop'. When the server
// goes away and one answers again (started here at the default location, or
// by anyone at a named socket), the connection is opened anew and every
// listener registered on it again, by the same object and address; each
// block then runs once, since anything may have changed meanwhile. A listener
// whose object the new server lacks is tried again whenever a notification
// arrives, so that one made again under the same ID is heard (and its block
// runs once then). A new connection takes the descriptor number the main
// queue watches (dup2 onto it), so reconnecting costs no descriptor.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_system.h"
#include "platform/main_queue.h"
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

  // nullopt when no audio system answers. Throws std::runtime_error when the
  // per-user location may not be used (another user's directory), which no
  // later call could change.
  // Throws std::system_error when the process has no descriptor left for its
  // first connection.
  std::optional<audio_server::wire::Response> call(audio_server::wire::Request request);
  // The socket of the server this process uses (started if it may be);
  // nullopt when none answers.
  std::optional<std::string> serverSocket();
  // An add_listener call whose block is kept, and registered again with every
  // later server this connection reaches. The first one is made on the main
  // thread: it sets up the reconnect timer (std::system_error when it cannot).
  std::optional<audio_server::wire::Response> addListener(audio_server::wire::Request request,
                                                          PropertyListenerBlock block);

 private:
  struct Listener {
    AudioObjectID object = 0;
    AudioObjectPropertyAddress address{};
    PropertyListenerBlock block;
    bool registered = false;  // with the server of the current channel
  };

  using Clock = std::chrono::steady_clock;
  // One call's waits end here: the per-call bound's start, and the budget's end.
  struct Wait {
    Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> budgetEnd;
    // One starting now, ending with what is left of the waiting budget.
    static Wait now();
    // The end of one wait of at most `bound`.
    Clock::time_point before(Clock::duration bound) const;
    bool spent() const;
    // Takes the time since start from the waiting budget.
    void charge() const;
  };

  ServerConnection() = default;
  // The calls below run with mutex_ held.
  bool connected(const Wait& wait);
  bool connectedNow(const Wait& wait);
  // Where the server is looked for, its default directory made when missing.
  std::optional<audio_server::wire::ServerLocation> locate(std::string* error) const;
  bool connect(const Wait& wait);
  int openSocket(const Wait& wait);
  void dropChannel();
  std::optional<audio_server::wire::Response> callOnChannel(const audio_server::wire::Request& request,
                                                            const Wait& wait);
  void registerAgain(const Wait& wait);
  // Registers the listeners not registered yet; the indexes of those that now are.
  std::vector<std::size_t> registerPending(std::vector<audio_server::wire::Notification>& notices,
                                           const Wait& wait);
  void post(const std::vector<audio_server::wire::Notification>& notices);
  // Main queue.
  void watchChannel();
  void onReadable();
  void startRetrying();
  // Any thread, under mutex_.
  void retryLater();

  std::optional<Where> where_;  // nullopt: this process's environment
  std::mutex mutex_;
  std::unique_ptr<audio_server::wire::Channel> channel_;
  bool answered_ = false;  // the channel has carried an answer
  // The number the main queue watches (-1 before the first watch), and,
  // between two connections, that number kept taken for the next one.
  int watchedNumber_ = -1;
  posix::UniqueFd parked_;
  bool located_ = false;
  bool everConnected_ = false;
  std::string socketPath_;
  bool isDefault_ = false;
  // After a call ran out of time, calls fail at once until then: a stopped
  // server costs a command one wait, not one per call.
  std::chrono::steady_clock::time_point quietUntil_{};
  // A server is started at most once per kServerWait.
  std::chrono::steady_clock::time_point nextStart_{};
  bool watched_ = false;   // the channel's descriptor is being watched
  MainQueue::TimerId retryTimer_ = -1;  // made with the first listener
  std::vector<Listener> listeners_;
  std::map<std::uint32_t, std::size_t> byServerId_;  // into listeners_
};

}  // namespace platform
