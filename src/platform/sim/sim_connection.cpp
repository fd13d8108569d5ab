/*
 * Carries requests to the audio system's server over one channel, which is opened, or replaced
 * once broken, by the call that needs it. Each public call takes mutex_ and then goes through
 * connected(), which falls back to connect(); these two and post() rely on the caller holding the
 * lock. Notifications picked up during an exchange, or by onReadable() between calls, are matched
 * to blocks_ by listener ID and queued on the main queue.
 */
#include "platform/sim/sim_connection.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/main_queue.h"
#include "platform/sim/sim_autostart.h"
#include "sim/protocol/call_codecs.h"
#include "sim/protocol/unix_socket.h"

namespace platform {

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

// A server we started may take a while on a loaded machine.
constexpr auto kStartTimeout = std::chrono::seconds(10);

}  // namespace

SimConnection& SimConnection::shared() {
  static SimConnection* connection = new SimConnection();  // lives until exit
  return *connection;
}

bool SimConnection::connected() {
  if (channel_ && !channel_->broken()) return true;
  if (channel_) {
    // A descriptor the main queue watches keeps its number, so that a later
    // connection never inherits the old source.
    if (watched_) {
      channel_->retire();
      retired_.push_back(std::move(channel_));
    }
    channel_.reset();
    watched_ = false;
  }
  return connect();
}

bool SimConnection::connect() {
  // The location is looked up until it succeeds once and is then kept; a failed lookup is repeated
  // by the next call.
  if (!located_) {
    std::string error;
    const auto location = where_ ? sim::wire::locateSim(std::nullopt, where_->environment, &error)
                                 : sim::wire::locateSim(std::nullopt, &error);
    if (!location) return false;
    socketPath_ = location->socketPath;
    isDefault_ = location->isDefault;
    located_ = true;
  }
  int fd = sim::wire::connectOwnServer(socketPath_);
  // Only a server at the default location is started, and only once per connection object, so
  // later calls fail at once instead of waiting out the timeout again.
  if (fd < 0 && isDefault_ && !triedStart_) {
    triedStart_ = true;
    if (startSimServer(socketPath_, where_ ? where_->serverProgram : std::string())) {
      const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
      // startSimServer returns before the server listens, so the socket is tried every 5 ms until
      // it answers or 10 seconds have passed.
      while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fd = sim::wire::connectOwnServer(socketPath_);
      }
    }
  }
  if (fd < 0) return false;
  channel_ = std::make_unique<sim::wire::Channel>(fd);
  return true;
}

std::optional<std::string> SimConnection::serverSocket() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!connected()) return std::nullopt;
  return socketPath_;
}

std::optional<sim::wire::Response> SimConnection::call(sim::wire::Request request) {
  std::vector<sim::wire::Notification> notices;
  std::optional<sim::wire::Response> response;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!connected()) return std::nullopt;
    response = channel_->call(std::move(request), notices);
    // Posted with mutex_ still held, so that another thread cannot queue newer notices ahead of
    // these.
    post(notices);
  }
  return response;
}

std::optional<sim::wire::Response> SimConnection::addListener(sim::wire::Request request,
                                                              PropertyListenerBlock block) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!connected()) return std::nullopt;
  std::vector<sim::wire::Notification> notices;
  auto response = channel_->call(std::move(request), notices);
  post(notices);
  const auto id = response && response->status == 0 ? sim::wire::decodeU32(response->data) : std::nullopt;
  // Without an ID the block is dropped, and the caller gets the response as it came.
  if (!id) return response;
  blocks_[*id] = std::move(block);
  // One main-queue source serves all listeners of a channel; connected() clears watched_ so that a
  // new channel gets its own.
  if (!watched_) {
    watched_ = true;
    MainQueue::main().addFdSource(channel_->fd(), [this] { onReadable(); });
  }
  return response;
}

void SimConnection::post(const std::vector<sim::wire::Notification>& notices) {
  for (const auto& notice : notices) {
    const auto found = blocks_.find(notice.listenerId);
    if (found != blocks_.end()) MainQueue::main().async(found->second);
  }
}

void SimConnection::onReadable() {
  std::lock_guard<std::mutex> hold(mutex_);
  // The source outlives its channel, so this can run after connected() has given the channel up.
  if (!channel_ || !watched_) return;
  std::vector<sim::wire::Notification> notices;
  channel_->drain(notices);
  post(notices);
}

}  // namespace platform
