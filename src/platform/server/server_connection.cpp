#include "platform/server/server_connection.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/main_queue.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/unix_socket.h"

namespace platform {

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using Clock = std::chrono::steady_clock;

// A server we started may be slow to answer on a loaded machine; one that
// ends instead is noticed at once, so only a live but silent one costs this.
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStartPoll = std::chrono::milliseconds(5);
// How often a connection with listeners looks for a server again.
constexpr std::uint64_t kReconnectIntervalNs = 250'000'000;

}  // namespace

ServerConnection& ServerConnection::shared() {
  static ServerConnection* connection = new ServerConnection();  // lives until exit
  return *connection;
}

bool ServerConnection::connected() {
  if (channel_ && !channel_->broken()) return true;
  if (channel_) dropChannel();
  if (Clock::now() < quietUntil_) return false;
  return connect();
}

void ServerConnection::dropChannel() {
  if (channel_->timedOut()) quietUntil_ = Clock::now() + kServerWait;
  // A descriptor the main queue watches keeps its number, so that a later
  // connection never inherits the old source.
  if (watched_) {
    channel_->retire();
    retired_.push_back(std::move(channel_));
  }
  channel_.reset();
  watched_ = false;
  byServerId_.clear();
  for (auto& listener : listeners_) listener.registered = false;
  retryLater();
}

int ServerConnection::openSocket() {
  int fd = audio_server::wire::connectOwnServer(socketPath_, kServerWait);
  // EAGAIN: a server is there but does not accept; another would not serve.
  if (fd >= 0 || !isDefault_ || errno == EAGAIN) return fd;
  const auto now = Clock::now();
  if (now < nextStart_) return -1;
  nextStart_ = now + kServerWait;
  auto server = startTestServer(socketPath_, where_ ? where_->start : ServerStart{});
  if (!server) return -1;
  const auto deadline = now + kStartTimeout;
  for (;;) {
    fd = audio_server::wire::connectOwnServer(socketPath_, kServerWait);
    if (fd >= 0 || Clock::now() >= deadline) return fd;
    // Ours may have ended because another server took the path first.
    if (server->ended(kStartPoll)) return audio_server::wire::connectOwnServer(socketPath_, kServerWait);
  }
}

bool ServerConnection::connect() {
  if (!located_) {
    std::string error;
    const auto location = where_ ? audio_server::wire::locateSim(std::nullopt, where_->environment, &error)
                                 : audio_server::wire::locateSim(std::nullopt, &error);
    if (!location) return false;
    socketPath_ = location->socketPath;
    isDefault_ = location->isDefault;
    located_ = true;
  }
  const int fd = openSocket();
  if (fd < 0) return false;
  channel_ = std::make_unique<audio_server::wire::Channel>(fd);
  channel_->limitCalls(kServerWait);
  answered_ = false;
  if (!listeners_.empty()) registerAgain();
  return !channel_->broken();
}

std::vector<std::size_t> ServerConnection::registerPending(std::vector<audio_server::wire::Notification>& notices) {
  std::vector<std::size_t> done;
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    if (listeners_[i].registered) continue;
    audio_server::wire::Request request;
    request.call = audio_server::wire::Call::addListener;
    request.object = listeners_[i].object;
    request.address = listeners_[i].address;
    const auto response = channel_->call(request, notices);
    if (!response) break;  // gone again; the next server gets them
    answered_ = true;
    const auto id = response->status == 0 ? audio_server::wire::decodeU32(response->data) : std::nullopt;
    if (id) {
      byServerId_[*id] = i;
      listeners_[i].registered = true;
      done.push_back(i);
    }
  }
  return done;
}

void ServerConnection::registerAgain() {
  std::vector<audio_server::wire::Notification> notices;
  registerPending(notices);
  if (channel_->broken()) return;
  post(notices);
  // Anything may have changed while no server answered.
  for (const auto& listener : listeners_) MainQueue::main().async(listener.block);
  MainQueue::main().async([this] { watchChannel(); });
}

std::optional<audio_server::wire::Response> ServerConnection::callOnChannel(const audio_server::wire::Request& request) {
  std::vector<audio_server::wire::Notification> notices;
  auto response = channel_->call(request, notices);
  if (response) answered_ = true;
  post(notices);
  return response;
}

std::optional<std::string> ServerConnection::serverSocket() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!connected()) return std::nullopt;
  return socketPath_;
}

std::optional<audio_server::wire::Response> ServerConnection::call(audio_server::wire::Request request) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!connected()) return std::nullopt;
  auto response = callOnChannel(request);
  // A server that was ending as we came hung up without reading the call;
  // the next one is asked instead.
  if (!response && !answered_ && !channel_->timedOut()) {
    dropChannel();
    if (connected()) response = callOnChannel(request);
  }
  return response;
}

std::optional<audio_server::wire::Response> ServerConnection::addListener(audio_server::wire::Request request,
                                                              PropertyListenerBlock block) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!connected()) return std::nullopt;
  auto response = callOnChannel(request);
  const auto id = response && response->status == 0 ? audio_server::wire::decodeU32(response->data) : std::nullopt;
  if (!id) return response;
  listeners_.push_back({request.object, request.address, std::move(block), true});
  byServerId_[*id] = listeners_.size() - 1;
  if (!watched_) MainQueue::main().async([this] { watchChannel(); });
  return response;
}

void ServerConnection::post(const std::vector<audio_server::wire::Notification>& notices) {
  for (const auto& notice : notices) {
    const auto found = byServerId_.find(notice.listenerId);
    if (found != byServerId_.end()) MainQueue::main().async(listeners_[found->second].block);
  }
}

void ServerConnection::watchChannel() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!channel_ || watched_ || channel_->broken()) return;
  watched_ = true;
  MainQueue::main().addFdSource(channel_->fd(), [this] { onReadable(); });
}

void ServerConnection::onReadable() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!channel_ || !watched_) return;
  std::vector<audio_server::wire::Notification> notices;
  channel_->drain(notices);
  if (!notices.empty() && !channel_->broken()) {
    // Something changed: an object a listener waits for may be back.
    for (const std::size_t i : registerPending(notices)) MainQueue::main().async(listeners_[i].block);
  }
  post(notices);
  // The server went away: the next one may be there already.
  if (channel_->broken()) connected();
}

void ServerConnection::retryLater() {
  if (listeners_.empty() || retrying_) return;
  retrying_ = true;
  MainQueue::main().async([this] {
    MainQueue::main().addTimer(kReconnectIntervalNs, kReconnectIntervalNs, [this] {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!channel_ || channel_->broken()) connected();
    });
  });
}

}  // namespace platform
