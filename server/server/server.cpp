#include "server/server/server.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <variant>

#include "jsonl/json_line.h"
#include "posix/real_time.h"
#include "server/engines/engine_streams.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/unix_socket.h"
#include "server/protocol/wire.h"
#include "server/server/request_handler.h"
#include "server/server/server_log.h"

namespace audio_server {

namespace {

// Reads leave taps and aggregates as they were: nothing to realise after them.
bool mayChangeTaps(wire::Call call) {
  switch (call) {
    case wire::Call::get:
    case wire::Call::getSize:
    case wire::Call::has:
    case wire::Call::settable:
    case wire::Call::getString:
    case wire::Call::getTapDescription:
    case wire::Call::addListener:
      return false;
    default:
      return true;
  }
}

// epoll tags: the kind in the high half, the descriptor in the low half.
enum Kind : std::uint64_t {
  kListen = 1,
  kSignal = 2,
  kClient = 3,
  kProcess = 5,
  kHousekeeping = 6,
  kAcceptPause = 7,
  kEngine = 8,
  kSocketDirectory = 9
};
constexpr std::uint64_t tag(Kind kind, int fd) {
  return (std::uint64_t{kind} << 32) | static_cast<std::uint32_t>(fd);
}

// How often the socket path is looked at where its directory cannot be
// watched: a client that finds the path gone starts a new server, which waits
// for this one to let go of the lock.
constexpr std::chrono::milliseconds kPathCheck{250};

// Rounded up: waking before a deadline would only spin.
int msUntil(std::chrono::steady_clock::time_point when) {
  const auto left = when - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

std::string directoryOf(const std::string& path) {
  const auto cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

}  // namespace

sigset_t blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    // An ignored signal would never reach the descriptor; a starter may have ignored them.
    ::signal(signo, SIG_DFL);
    sigaddset(&set, signo);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return set;
}

Server::Server(Machine& machine, Engine& engine, ServerSocket& socket, Options options)
    : machine_(machine),
      engine_(engine),
      socket_(socket),
      options_(options),
      loadedDevices_(machine.devices()),
      loadedProcesses_(machine.processes()),
      lastBusy_(std::chrono::steady_clock::now()) {
  machine_.setWriter(engine_.writer());
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) throw std::runtime_error("epoll_create1 failed");
  processes_ = std::make_unique<ProcessWatch>(epoll_.get(), std::uint64_t{kProcess} << 32);
  const sigset_t set = blockTerminationSignals();
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) throw std::runtime_error("signalfd failed");
  watch(signals_.get(), tag(kSignal, signals_.get()), EPOLLIN);
  watch(socket_.fd(), tag(kListen, socket_.fd()), EPOLLIN);
  housekeeping_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!housekeeping_) throw std::runtime_error("timerfd_create failed");
  watch(housekeeping_.get(), tag(kHousekeeping, housekeeping_.get()), EPOLLIN);
  socketDirectory_.emplace(directoryOf(socket_.path()));
  if (socketDirectory_->fd() >= 0) {
    watch(socketDirectory_->fd(), tag(kSocketDirectory, socketDirectory_->fd()), EPOLLIN);
  }
  acceptPause_ = std::make_unique<AcceptPause>(epoll_.get(), socket_.fd(), tag(kListen, socket_.fd()),
                                               std::uint64_t{kAcceptPause} << 32);
  if (engine_.fd() >= 0) watch(engine_.fd(), tag(kEngine, engine_.fd()), EPOLLIN);
}

Server::~Server() {
  while (!connections_.empty()) drop(*connections_.begin()->second);
  processes_.reset();
  acceptPause_.reset();
  machine_.setWriter(nullptr);
}

void Server::watch(int fd, std::uint64_t t, std::uint32_t events, bool modify) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = t;
  ::epoll_ctl(epoll_.get(), modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
}

int Server::run() {
  // Refused (no privilege): the clocks run late under load, and the losses show it.
  posix::requestRealTime(posix::kClockPriority);
  epoll_event events[64];
  for (;;) {
    armHousekeeping();
    const int n = ::epoll_wait(epoll_.get(), events, 64, waitMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const auto kind = static_cast<Kind>(events[i].data.u64 >> 32);
      const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffU);
      if (kind == kSignal) {
        note({{"event", "ending"}, {"why", "a termination signal"}});
        return 0;
      }
      if (kind == kHousekeeping) {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const auto got = ::read(fd, &expirations, sizeof expirations);
        housekeepingAt_.reset();
        if (!housekeeping()) return socket_.stillAtPath() ? 0 : 1;
        continue;
      }
      if (kind == kSocketDirectory) {
        socketDirectory_->drain();
        if (!stillReachable()) return 1;
        continue;
      }
      if (kind == kListen) {
        accept();
        continue;
      }
      if (kind == kProcess) {
        onProcessEvent(fd);
        continue;
      }
      if (kind == kAcceptPause) {
        acceptPause_->onTimer();
        continue;
      }
      if (kind == kEngine) {
        if (!onEngine()) return 1;
        continue;
      }
      const auto found = connections_.find(fd);
      if (found == connections_.end()) continue;
      Connection& connection = *found->second;
      if ((events[i].events & EPOLLOUT) != 0) flush(connection);
      if (connections_.count(fd) == 0) continue;
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readFrom(connection);
    }
    resumeReading();
    engine_.catchUp();
    deliverEngineStreams();
    // Before the notices, as when the engine answered at once: a write's answer, then what it changed.
    engine_.checkBounds();
    answerSettled();
    deliverNotices();
    enforceMemoryBound();
    // A write may have found the audio system gone while it waited on it.
    if (!engine_.error().empty() && !onEngine()) return 1;
    // The answer to `ctl shutdown` has been handed to the socket by now.
    if (shutdown_) {
      note({{"event", "ending"}, {"why", "ctl shutdown"}});
      return 0;
    }
  }
}

bool Server::stillReachable() {
  if (socket_.stillAtPath()) return true;
  // Nobody can reach us any more; a new server can take the path once we let go of the lock.
  say({{"error", "the socket path no longer leads to this server"}});
  note({{"event", "ending"}, {"why", "the socket path no longer leads here"}});
  return false;
}

bool Server::housekeeping() {
  if (!stillReachable()) return false;
  closeIdleClients();
  if (!options_.idleExit) return true;
  const auto now = std::chrono::steady_clock::now();
  if (!holdsNothing()) {
    lastBusy_ = now;
    return true;
  }
  if (now - lastBusy_ < *options_.idleExit) return true;
  // A client still waiting in the backlog keeps us.
  accept();
  if (!connections_.empty()) return true;
  note({{"event", "ending"}, {"why", "idle: nothing held, no client"}});
  return false;
}

void Server::armHousekeeping() {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  std::optional<Clock::time_point> due;
  const auto consider = [&](Clock::time_point when) {
    if (!due || when < *due) due = when;
  };
  if (socketDirectory_->fd() < 0) consider(now + kPathCheck);
  for (const auto& [fd, connection] : connections_) {
    if (!connection->holdsSomething() && !connection->held) {
      consider(connection->lastHeard + options_.clientIdle);
    }
  }
  if (options_.idleExit) {
    if (holdsNothing()) {
      consider(lastBusy_ + *options_.idleExit);
    } else {
      lastBusy_ = now;
    }
  }
  // A later deadline than the one armed finds the timer early: it is armed again then.
  if (due == housekeepingAt_ || (due && housekeepingAt_ && *housekeepingAt_ <= *due)) return;
  itimerspec when{};
  if (due) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count();
    // Zero would disarm it: a deadline already passed fires at once instead.
    when.it_value = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(housekeeping_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
  housekeepingAt_ = due;
}

int Server::waitMs() const {
  int wait = engine_.wakeWithinMs();
  if (const auto bound = engine_.nextBound()) {
    const int ms = msUntil(*bound);
    if (wait < 0 || ms < wait) wait = ms;
  }
  return wait;
}

void Server::closeIdleClients() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> quiet;
  for (const auto& [fd, connection] : connections_) {
    const bool idle = !connection->holdsSomething() && !connection->held;
    if (idle && now - connection->lastHeard >= options_.clientIdle) quiet.push_back(fd);
  }
  for (const int fd : quiet) drop(*connections_.at(fd));
}

bool Server::holdsNothing() const {
  if (!connections_.empty() || !machine_.taps().empty() || !machine_.faults().empty()) return false;
  const auto& devices = machine_.devices();
  if (std::any_of(devices.begin(), devices.end(),
                  [&](AudioObjectID id) { return machine_.object(id)->isAggregate; })) {
    return false;
  }
  // A mirror's devices and processes come and go with the real system, not with clients.
  return !engine_.simulated() ||
         (machine_.devices() == loadedDevices_ && machine_.processes() == loadedProcesses_);
}

bool Server::onEngine() {
  if (engine_.dispatch()) return true;
  // Held answers go out with what the engine made of them, before the connections close.
  answerSettled();
  // Clients see the connection end and fail with 'stop'; the next helper run starts a new server.
  say({{"error", engine_.error()}});
  note({{"event", "ending"}, {"why", engine_.error()}});
  return false;
}

void Server::accept() {
  for (;;) {
    posix::UniqueFd accepted(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (AcceptPause::exhausted(errno)) acceptPause_->pause();
      return;
    }
    admit(std::move(accepted));
  }
}

void Server::adopt(std::vector<posix::UniqueFd> clients) {
  for (auto& client : clients) admit(std::move(client));
}

void Server::admit(posix::UniqueFd accepted) {
  // Only this user's processes may reach the audio system.
  const auto peer = wire::peerCredentials(accepted.get());
  if (!peer || peer->uid != ::geteuid()) return;
  // One process cannot take every descriptor: its next connection is closed unserved.
  std::size_t& held = perProcess_[peer->pid];
  if (held >= kMaxConnectionsPerProcess) return;
  ++held;
  const int fd = accepted.get();
  auto connection = std::make_unique<Connection>();
  connection->fd = std::move(accepted);
  connection->owner = nextOwner_++;
  connection->pid = peer->pid;
  connection->armed = EPOLLIN;
  connection->lastHeard = std::chrono::steady_clock::now();
  owners_[connection->owner] = connection.get();
  connections_[fd] = std::move(connection);
  lastBusy_ = std::chrono::steady_clock::now();
  watch(fd, tag(kClient, fd), EPOLLIN);
}

void Server::readFrom(Connection& connection) {
  if (connection.closing || connection.paused || connection.held) {
    // Not armed for input: the peer hung up before taking the rest.
    drop(connection);
    return;
  }
  char buffer[65536];
  // Level-triggered: what is left after this share brings the loop back.
  for (std::size_t taken = 0; taken < kMaxReadPerWakeup;) {
    const ssize_t n = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      connection.lastHeard = std::chrono::steady_clock::now();
      connection.input.append(buffer, static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      if (!serveFrames(connection)) return;
      if (connection.paused || connection.held || static_cast<std::size_t>(n) < sizeof buffer) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    drop(connection);  // end of stream or error
    return;
  }
  flush(connection);
}

bool Server::serveFrames(Connection& connection) {
  while (!connection.paused && !connection.held) {
    // A client that asks faster than it takes its answers is not read until it catches up.
    if (connection.output.size() >= kPauseReadingOutput) {
      connection.paused = true;
      break;
    }
    const auto body = connection.input.next();
    if (!body) break;
    if (wire::frameType(*body) == wire::FrameType::audio) {
      receiveAudio(connection, *body);
      continue;
    }
    auto request = wire::decodeRequest(*body);
    if (!request) {
      drop(connection);
      return false;
    }
    ServerOrders orders;
    auto response = handleRequest(machine_, engine_, *request,
                                  {connection.owner, connection.pid, requestsAnswered_++}, orders);
    std::optional<Ticket> wait;
    if (mayChangeTaps(request->call)) {
      engine_.realise();
      wait = engine_.takeWait();
    }
    if (wait) {
      held_[*wait] = connection.owner;
      connection.held = HeldAnswer{*wait, std::move(*request), std::move(response), orders.shutdown};
      break;
    }
    if (!answer(connection, *request, response, orders.shutdown)) return false;
  }
  if (connection.input.bad()) {
    drop(connection);
    return false;
  }
  account(connection);
  return true;
}

void Server::passSharedBlock(Connection& connection, const wire::Response& response, std::size_t at) {
  const auto grant = wire::decodeGrant(response.data);
  if (!grant) return;
  const wire::SharedPeriods* block = engine_.streams().sharedPeriods(grant->stream);
  if (block == nullptr) return;
  posix::UniqueFd memory(::fcntl(block->memoryFd(), F_DUPFD_CLOEXEC, 0));
  posix::UniqueFd wakeup(::fcntl(block->wakeupFd(), F_DUPFD_CLOEXEC, 0));
  if (!memory || !wakeup) return;  // the client then hears no requests and ends the stream
  connection.passing.clear();
  connection.passing.push_back(std::move(memory));
  connection.passing.push_back(std::move(wakeup));
  connection.passAt = at;
}

bool Server::answer(Connection& connection, const wire::Request& request, const wire::Response& response,
                    bool shutdown) {
  shutdown_ = shutdown_ || shutdown;
  const std::size_t responseAt = connection.output.size();
  wire::encode(response, connection.output);
  if (request.call == wire::Call::startStream && response.status == 0) {
    passSharedBlock(connection, response, responseAt);
  }
  if (request.call == wire::Call::addListener && response.status == 0 &&
      ++connection.listeners > kMaxListeners) {
    drop(connection);
    return false;
  }
  if (request.call == wire::Call::startStream || request.call == wire::Call::stopStream) {
    syncWatches();
  }
  if (request.call == wire::Call::startStream && response.status == 0) connection.streamed = true;
  return true;
}

void Server::answerSettled() {
  // Serving what a client sent meanwhile may settle more at once.
  for (auto settledNow = engine_.takeSettled(); !settledNow.empty(); settledNow = engine_.takeSettled()) {
    for (const Settled& settled : settledNow) answerHeld(settled);
  }
}

void Server::answerHeld(const Settled& settled) {
  const auto found = held_.find(settled.ticket);
  if (found == held_.end()) return;
  const auto owner = owners_.find(found->second);
  held_.erase(found);
  if (owner == owners_.end() || !owner->second->held) return;
  Connection& connection = *owner->second;
  HeldAnswer held = std::move(*connection.held);
  connection.held.reset();
  if (settled.status) held.response.status = *settled.status;
  if (!answer(connection, held.request, held.response, held.shutdown)) return;
  // What it sent meanwhile comes next, in order; the socket has the rest.
  if (!connection.closing && !serveFrames(connection)) return;
  flush(connection);
}

void Server::flush(Connection& connection) {
  while (!connection.output.empty()) {
    ssize_t n = 0;
    if (!connection.passing.empty() && connection.passAt == 0) {
      int fds[2] = {connection.passing[0].get(),
                    connection.passing.size() > 1 ? connection.passing[1].get() : -1};
      n = wire::sendWithDescriptors(connection.fd.get(), connection.output, fds, connection.passing.size());
      if (n > 0) connection.passing.clear();
    } else {
      // Up to the byte the descriptors go with, so they leave with it.
      const std::size_t size = connection.passing.empty() ? connection.output.size() : connection.passAt;
      n = ::send(connection.fd.get(), connection.output.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0 && !connection.passing.empty()) connection.passAt -= static_cast<std::size_t>(n);
    }
    if (n > 0) {
      connection.output.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    drop(connection);
    return;
  }
  // A burst that has left should not keep its memory.
  if (connection.output.empty() && connection.output.capacity() > (1U << 20))
    std::string().swap(connection.output);
  account(connection);
  if (connection.output.size() > kMaxPendingOutput || (connection.closing && connection.output.empty())) {
    drop(connection);
    return;
  }
  rearm(connection);
}

void Server::rearm(Connection& connection) {
  const bool reading = !connection.closing && !connection.paused && !connection.held;
  const bool writing = connection.closing || !connection.output.empty();
  const std::uint32_t wanted = (reading ? EPOLLIN : 0U) | (writing ? EPOLLOUT : 0U);
  if (wanted == connection.armed) return;
  connection.armed = wanted;
  watch(connection.fd.get(), tag(kClient, connection.fd.get()), wanted, true);
}

void Server::resumeReading() {
  std::vector<int> caughtUp;
  for (const auto& [fd, connection] : connections_) {
    if (connection->paused && !connection->closing && !connection->held &&
        connection->output.size() < kPauseReadingOutput) {
      caughtUp.push_back(fd);
    }
  }
  for (const int fd : caughtUp) {
    // The peer may take all that serving its waiting requests queued at once: nothing would
    // then wake the loop for a connection paused again with nothing left to send.
    for (;;) {
      const auto found = connections_.find(fd);
      if (found == connections_.end()) break;
      Connection& connection = *found->second;
      if (!connection.paused || connection.closing || connection.held ||
          connection.output.size() >= kPauseReadingOutput) {
        break;
      }
      connection.paused = false;
      // The requests read before the pause come first; the socket has the rest.
      if (!serveFrames(connection)) break;
      flush(connection);
    }
  }
}

void Server::closeAfterOutput(Connection& connection) {
  connection.closing = true;
  // Nothing more is read from it; what it still sends is dropped with it.
  flush(connection);
}

void Server::deliverEngineStreams() {
  std::set<Owner> touched;
  std::vector<Owner> ended;
  for (auto& traffic : engine_.streams().take()) {
    const auto found = owners_.find(traffic.owner);
    if (found == owners_.end() || found->second->closing) continue;
    std::visit([&](const auto& message) { wire::encode(message, found->second->output); }, traffic.message);
    touched.insert(traffic.owner);
    if (std::holds_alternative<wire::StreamEnd>(traffic.message)) ended.push_back(traffic.owner);
  }
  // An ended stream's connection closes once its last words have left.
  for (const Owner owner : ended) {
    if (const auto found = owners_.find(owner); found != owners_.end()) closeAfterOutput(*found->second);
  }
  for (const Owner owner : touched) {
    if (const auto found = owners_.find(owner); found != owners_.end() && !found->second->closing) {
      flush(*found->second);
    }
  }
  if (!ended.empty()) syncWatches();
}

void Server::syncWatches() { processes_->sync(engine_.streams().playerPIDs()); }

void Server::processEnded(pid_t pid) { engine_.streams().processEnded(pid); }

void Server::onProcessEvent(int fd) {
  for (const pid_t pid : processes_->ended(fd)) processEnded(pid);
  syncWatches();
}

void Server::deliverNotices() {
  const auto notices = machine_.takeNotices();
  if (notices.empty()) return;
  std::set<Owner> touched;
  for (const auto& notice : notices) {
    const auto found = owners_.find(notice.owner);
    if (found == owners_.end()) continue;
    wire::encode(wire::Notification{notice.listenerId}, found->second->output);
    touched.insert(notice.owner);
  }
  for (const Owner owner : touched) {
    if (const auto found = owners_.find(owner); found != owners_.end()) flush(*found->second);
  }
}

void Server::receiveAudio(Connection& connection, std::string_view body) {
  const auto frame = wire::decodeAudio(body);
  // A frame without samples places nothing.
  if (!frame || frame->samples.empty()) return;
  EngineStreams& streams = engine_.streams();
  if (streams.ownerOf(frame->stream) == connection.owner) {
    streams.supply(frame->stream, frame->sampleTime, frame->samples.data(), frame->samples.size());
  }
}

void Server::drop(Connection& connection) {
  const int fd = connection.fd.get();
  const Owner owner = connection.owner;
  const pid_t pid = connection.pid;
  if (connection.held) held_.erase(connection.held->ticket);
  machine_.removeListeners(owner);
  engine_.streams().removeOwner(owner);
  // A player that hung up because it is exiting may be gone already.
  if (!ProcessWatch::alive(pid)) processEnded(pid);
  if (processes_) syncWatches();
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  clientMemory_ -= connection.accounted;
  if (const auto held = perProcess_.find(pid); held != perProcess_.end() && --held->second == 0) {
    perProcess_.erase(held);
  }
  owners_.erase(owner);
  connections_.erase(fd);  // frees the connection and closes its descriptor
  // A descriptor is free again.
  if (acceptPause_) acceptPause_->resume();
}

void Server::account(Connection& connection) {
  const std::size_t now = connection.footprint();
  clientMemory_ = clientMemory_ - connection.accounted + now;
  connection.accounted = now;
}

void Server::enforceMemoryBound() {
  while (clientMemory_ > kMaxClientMemory && !connections_.empty()) {
    const auto largest = std::max_element(
        connections_.begin(), connections_.end(),
        [](const auto& a, const auto& b) { return a.second->accounted < b.second->accounted; });
    drop(*largest->second);
  }
}

}  // namespace audio_server
