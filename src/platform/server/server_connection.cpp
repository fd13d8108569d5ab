#include "platform/server/server_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/main_queue.h"
#include "platform/server/server_log_location.h"
#include "platform/wait_budget.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/unix_socket.h"

namespace platform {

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

// A server we started may be slow to answer on a loaded machine; one that
// ends instead is noticed at once, so only a live but silent one costs this.
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStartPoll = std::chrono::milliseconds(5);
// How often a connection with listeners looks for a server again.
constexpr std::uint64_t kReconnectIntervalNs = 250'000'000;

// A connect that may wait until `end`; -1 (ETIMEDOUT) when no time is left.
int connectBefore(const std::string& path, std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Zero would mean no bound at all.
  if (left.count() < 1) {
    errno = ETIMEDOUT;
    return -1;
  }
  return audio_server::wire::connectOwnServer(path, left);
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

ServerConnection::Clock::time_point ServerConnection::Wait::before(Clock::duration bound) const {
  const auto own = Clock::now() + bound;
  return budgetEnd ? std::min(own, *budgetEnd) : own;
}

ServerConnection& ServerConnection::shared() {
  static ServerConnection* connection = new ServerConnection();  // lives until exit
  return *connection;
}

ServerConnection::Wait ServerConnection::Wait::now() { return Wait{Clock::now(), waitingDeadline()}; }

bool ServerConnection::Wait::spent() const { return budgetEnd && Clock::now() >= *budgetEnd; }

void ServerConnection::Wait::charge() const { chargeWaiting(Clock::now() - start); }

bool ServerConnection::connected(const Wait& wait) {
  const bool up = connectedNow(wait);
  if (!up) retryLater();
  return up;
}

bool ServerConnection::connectedNow(const Wait& wait) {
  // A spent budget fails the call as a silent server would, leaving the channel as it is.
  if (wait.spent()) return false;
  if (channel_ && !channel_->broken()) {
    // A server closes connections that hold nothing and stay quiet: one it
    // hung up on before this call is replaced, not called on.
    std::vector<audio_server::wire::Notification> notices;
    channel_->drain(notices);
    post(notices);
    if (!channel_->broken()) return true;
  }
  if (channel_) dropChannel();
  if (Clock::now() < quietUntil_) return false;
  return connect(wait);
}

void ServerConnection::dropChannel() {
  if (channel_->timedOut()) quietUntil_ = Clock::now() + kServerWait;
  if (channel_->fd() == watchedNumber_) {
    // The number stays taken until the next connection is put on it, so the
    // main queue's source never sees another file there.
    MainQueue::main().stopWatching(watchedNumber_);
    parked_ = channel_->retire();
  }
  channel_.reset();
  watched_ = false;
  byServerId_.clear();
  for (auto& listener : listeners_) listener.registered = false;
}

int ServerConnection::openSocket(const Wait& wait) {
  int fd = connectBefore(socketPath_, wait.before(kServerWait));
  // EAGAIN: a server is there but does not accept; another would not serve.
  // EMFILE, ENFILE: no descriptor for a connection, nor for a server's start.
  if (fd >= 0 || !isDefault_ || errno == EAGAIN || errno == ETIMEDOUT || outOfDescriptors(errno)) return fd;
  const auto now = Clock::now();
  if (now < nextStart_) return -1;
  nextStart_ = now + kServerWait;
  // A cleaner of the runtime directory may have taken the server's directory
  // with it: made again, and checked, as on the first connect.
  std::string ignored;
  const auto location = locate(&ignored);
  if (!location || location->socketPath != socketPath_) return -1;
  // A connection of a test's own starts its server without a log.
  auto server = where_ ? startTestServer(socketPath_, where_->start)
                       : startTestServer(socketPath_, ServerStart{}, serverLogPath());
  if (!server) return -1;
  const auto deadline = wait.before(kStartTimeout);
  for (;;) {
    fd = connectBefore(socketPath_, wait.before(kServerWait));
    if (fd >= 0 || Clock::now() >= deadline) return fd;
    // Ours may have ended because another server took the path first.
    if (server->ended(kStartPoll)) return connectBefore(socketPath_, wait.before(kServerWait));
  }
}

std::optional<audio_server::wire::ServerLocation> ServerConnection::locate(std::string* error) const {
  return where_ ? audio_server::wire::locateSim(std::nullopt, where_->environment, error)
                : audio_server::wire::locateSim(std::nullopt, error);
}

bool ServerConnection::connect(const Wait& wait) {
  if (!located_) {
    std::string error;
    const auto location = locate(&error);
    // Every later call would fail the same way: say why, once, instead of 'stop'.
    if (!location) throw std::runtime_error("no audio system can be reached: " + error);
    socketPath_ = location->socketPath;
    isDefault_ = location->isDefault;
    located_ = true;
  }
  int fd = openSocket(wait);
  if (fd < 0) {
    // The process is short of descriptors, not the audio system away: while
    // it sets up, say so. Later (a reconnect) it keeps trying quietly.
    if (outOfDescriptors(errno) && !everConnected_)
      throw std::system_error(errno, std::generic_category(), "socket");
    return false;
  }
  everConnected_ = true;
  if (parked_ && ::dup3(fd, parked_.get(), O_CLOEXEC) >= 0) {
    ::close(fd);
    fd = parked_.release();
  }
  channel_ = std::make_unique<audio_server::wire::Channel>(fd);
  answered_ = false;
  if (!listeners_.empty()) registerAgain(wait);
  return !channel_->broken();
}

std::vector<std::size_t> ServerConnection::registerPending(
    std::vector<audio_server::wire::Notification>& notices, const Wait& wait) {
  std::vector<std::size_t> done;
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    if (listeners_[i].registered) continue;
    audio_server::wire::Request request;
    request.call = audio_server::wire::Call::addListener;
    request.object = listeners_[i].object;
    request.address = listeners_[i].address;
    const auto response = channel_->callBefore(request, wait.before(kServerWait), notices);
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

void ServerConnection::registerAgain(const Wait& wait) {
  std::vector<audio_server::wire::Notification> notices;
  registerPending(notices, wait);
  if (channel_->broken()) return;
  post(notices);
  // Anything may have changed while no server answered.
  for (const auto& listener : listeners_) MainQueue::main().async(listener.block);
  MainQueue::main().async([this] { watchChannel(); });
}

std::optional<audio_server::wire::Response> ServerConnection::callOnChannel(
    const audio_server::wire::Request& request, const Wait& wait) {
  std::vector<audio_server::wire::Notification> notices;
  auto response = channel_->callBefore(request, wait.before(kServerWait), notices);
  if (response) answered_ = true;
  post(notices);
  if (channel_->broken()) retryLater();
  return response;
}

std::optional<std::string> ServerConnection::serverSocket() {
  std::lock_guard<std::mutex> hold(mutex_);
  const Wait wait = Wait::now();
  const bool up = connected(wait);
  wait.charge();
  if (!up) return std::nullopt;
  return socketPath_;
}

std::optional<audio_server::wire::Response> ServerConnection::call(audio_server::wire::Request request) {
  std::lock_guard<std::mutex> hold(mutex_);
  const Wait wait = Wait::now();
  std::optional<audio_server::wire::Response> response;
  if (connected(wait)) {
    response = callOnChannel(request, wait);
    // A server that was ending as we came hung up without reading the call;
    // the next one is asked instead.
    if (!response && !answered_ && !channel_->timedOut()) {
      dropChannel();
      if (connected(wait)) response = callOnChannel(request, wait);
    }
  }
  wait.charge();
  return response;
}

std::optional<audio_server::wire::Response> ServerConnection::addListener(audio_server::wire::Request request,
                                                                          PropertyListenerBlock block) {
  std::lock_guard<std::mutex> hold(mutex_);
  const Wait wait = Wait::now();
  std::optional<audio_server::wire::Response> response;
  if (connected(wait)) response = callOnChannel(request, wait);
  wait.charge();
  const auto id =
      response && response->status == 0 ? audio_server::wire::decodeU32(response->data) : std::nullopt;
  if (!id) return response;
  // Made before the listener counts, so a process short of descriptors fails
  // here, while it sets up, and never later when the server goes away.
  startRetrying();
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
  try {
    if (channel_->fd() == watchedNumber_) {
      MainQueue::main().watchAgain(watchedNumber_);
    } else {
      // The first connection, or one that could not be put on the old number.
      MainQueue::main().addFdSource(channel_->fd(), [this] { onReadable(); });
      watchedNumber_ = channel_->fd();
    }
    watched_ = true;
  } catch (const std::system_error&) {
    // The kernel would not watch it: calls still work, and the next
    // connection is tried again.
  }
}

void ServerConnection::onReadable() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!channel_ || !watched_) return;
  std::vector<audio_server::wire::Notification> notices;
  channel_->drain(notices);
  const Wait wait = Wait::now();
  if (!notices.empty() && !channel_->broken()) {
    // Something changed: an object a listener waits for may be back.
    for (const std::size_t i : registerPending(notices, wait)) MainQueue::main().async(listeners_[i].block);
  }
  post(notices);
  // The server went away: the next one may be there already.
  if (channel_->broken()) connected(wait);
  wait.charge();
}

void ServerConnection::startRetrying() {
  if (retryTimer_ >= 0) return;
  retryTimer_ = MainQueue::main().addStoppedTimer([this] {
    std::lock_guard<std::mutex> hold(mutex_);
    if (channel_ && !channel_->broken()) return;
    const Wait wait = Wait::now();
    connected(wait);  // which tries again later if no server answers yet
    wait.charge();
  });
}

// Runs only while a listener's connection is broken: a connected helper is not woken for it.
void ServerConnection::retryLater() {
  if (retryTimer_ >= 0) MainQueue::main().startTimer(retryTimer_, kReconnectIntervalNs, 0);
}

}  // namespace platform
