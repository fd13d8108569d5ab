#include "server/server/server.h"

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
  kClock = 4,
  kProcess = 5,
  kHousekeeping = 6,
  kAcceptPause = 7,
  kEngine = 8
};
constexpr std::uint64_t tag(Kind kind, int fd) {
  return (std::uint64_t{kind} << 32) | static_cast<std::uint32_t>(fd);
}

// How often the server checks its socket path and whether it is idle: a
// client that finds the path gone starts a new server, which waits for this
// one to let go of the lock.
constexpr long kHousekeepingNs = 250'000'000;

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
      router_(machine),
      options_(options),
      loadedDevices_(machine.devices()),
      loadedProcesses_(machine.processes()),
      lastBusy_(std::chrono::steady_clock::now()) {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) throw std::runtime_error("epoll_create1 failed");
  clocks_ = std::make_unique<DeviceClocks>(epoll_.get(), std::uint64_t{kClock} << 32);
  processes_ = std::make_unique<ProcessWatch>(epoll_.get(), std::uint64_t{kProcess} << 32);
  const sigset_t set = blockTerminationSignals();
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) throw std::runtime_error("signalfd failed");
  watch(signals_.get(), tag(kSignal, signals_.get()), EPOLLIN);
  watch(socket_.fd(), tag(kListen, socket_.fd()), EPOLLIN);
  housekeeping_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!housekeeping_) throw std::runtime_error("timerfd_create failed");
  const itimerspec every{{0, kHousekeepingNs}, {0, kHousekeepingNs}};
  ::timerfd_settime(housekeeping_.get(), 0, &every, nullptr);
  watch(housekeeping_.get(), tag(kHousekeeping, housekeeping_.get()), EPOLLIN);
  acceptPause_ = std::make_unique<AcceptPause>(epoll_.get(), socket_.fd(), tag(kListen, socket_.fd()),
                                               std::uint64_t{kAcceptPause} << 32);
  if (engine_.fd() >= 0) watch(engine_.fd(), tag(kEngine, engine_.fd()), EPOLLIN);
}

Server::~Server() {
  while (!connections_.empty()) drop(*connections_.begin()->second);
  clocks_.reset();
  processes_.reset();
  acceptPause_.reset();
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
    const int n = ::epoll_wait(epoll_.get(), events, 64, owedWaitMs());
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
        if (!housekeeping()) return socket_.stillAtPath() ? 0 : 1;
        continue;
      }
      if (kind == kListen) {
        accept();
        continue;
      }
      if (kind == kClock) {
        onClock(fd);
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
    // Players' answers may have come in for periods a late clock still owes.
    playOwed();
    endStreams();
    deliverEngineStreams();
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

bool Server::housekeeping() {
  if (!socket_.stillAtPath()) {
    // Nobody can reach us any more; a new server can take the path once we let go of the lock.
    say({{"error", "the socket path no longer leads to this server"}});
    note({{"event", "ending"}, {"why", "the socket path no longer leads here"}});
    return false;
  }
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

void Server::closeIdleClients() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> quiet;
  for (const auto& [fd, connection] : connections_) {
    if (!connection->holdsSomething() && now - connection->lastHeard >= options_.clientIdle)
      quiet.push_back(fd);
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
  if (connection.closing || connection.paused) {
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
      if (connection.paused || static_cast<std::size_t>(n) < sizeof buffer) break;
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
  while (!connection.paused) {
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
    const auto request = wire::decodeRequest(*body);
    if (!request) {
      drop(connection);
      return false;
    }
    ServerOrders orders;
    const auto response = handleRequest(machine_, router_, engine_, *request,
                                        {connection.owner, connection.pid, requestsAnswered_++}, orders);
    if (mayChangeTaps(request->call)) engine_.realise();
    shutdown_ = shutdown_ || orders.shutdown;
    wire::encode(response, connection.output);
    if (request->call == wire::Call::addListener && response.status == 0 &&
        ++connection.listeners > kMaxListeners) {
      drop(connection);
      return false;
    }
    if (request->call == wire::Call::startStream || request->call == wire::Call::stopStream) {
      syncWatches();
    }
    if (request->call == wire::Call::startStream && response.status == 0) connection.streamed = true;
    // A new player is asked for the periods up to its lead at once, so one is always ready.
    if (request->call == wire::Call::startStream && response.status == 0) {
      const auto grant = wire::decodeGrant(response.data);
      if (grant && engine_.streams() == nullptr &&
          wire::decodeStreamKind(request->data) == StreamKind::play) {
        const std::uint64_t start = router_.nextSampleTime(grant->stream);
        for (std::uint64_t i = 0; i < AudioRouter::kAskAheadPeriods; ++i) {
          wire::encode(
              wire::RenderRequest{grant->stream, start + i * grant->periodFrames, grant->periodFrames},
              connection.output);
        }
      }
    }
  }
  if (connection.input.bad()) {
    drop(connection);
    return false;
  }
  account(connection);
  return true;
}

void Server::flush(Connection& connection) {
  while (!connection.output.empty()) {
    const ssize_t n = ::send(connection.fd.get(), connection.output.data(), connection.output.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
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
  const bool reading = !connection.closing && !connection.paused;
  const bool writing = connection.closing || !connection.output.empty();
  const std::uint32_t wanted = (reading ? EPOLLIN : 0U) | (writing ? EPOLLOUT : 0U);
  if (wanted == connection.armed) return;
  connection.armed = wanted;
  watch(connection.fd.get(), tag(kClient, connection.fd.get()), wanted, true);
}

void Server::resumeReading() {
  std::vector<int> caughtUp;
  for (const auto& [fd, connection] : connections_) {
    if (connection->paused && !connection->closing && connection->output.size() < kPauseReadingOutput) {
      caughtUp.push_back(fd);
    }
  }
  for (const int fd : caughtUp) {
    const auto found = connections_.find(fd);
    if (found == connections_.end()) continue;
    Connection& connection = *found->second;
    connection.paused = false;
    // The requests read before the pause come first; the socket has the rest.
    if (serveFrames(connection)) flush(connection);
  }
}

void Server::closeAfterOutput(Connection& connection) {
  connection.closing = true;
  // Nothing more is read from it; what it still sends is dropped with it.
  flush(connection);
}

void Server::endStreams() {
  router_.checkStreams();
  const auto ended = router_.takeEnded();
  if (ended.empty()) return;
  for (const auto& end : ended) {
    const auto found = owners_.find(end.owner);
    if (found == owners_.end()) continue;
    Connection& connection = *found->second;
    if (connection.closing) continue;
    wire::encode(wire::StreamEnd{end.stream, end.status}, connection.output);
    closeAfterOutput(connection);
  }
  syncWatches();
}

void Server::deliverEngineStreams() {
  EngineStreams* streams = engine_.streams();
  if (streams == nullptr) return;
  std::set<Owner> touched;
  std::vector<Owner> ended;
  for (auto& traffic : streams->take()) {
    const auto found = owners_.find(traffic.owner);
    if (found == owners_.end() || found->second->closing) continue;
    std::visit([&](const auto& message) { wire::encode(message, found->second->output); }, traffic.message);
    touched.insert(traffic.owner);
    if (std::holds_alternative<wire::StreamEnd>(traffic.message)) ended.push_back(traffic.owner);
  }
  // As on the simulated machine: an ended stream's connection closes once its last words have left.
  for (const Owner owner : ended) {
    if (const auto found = owners_.find(owner); found != owners_.end()) closeAfterOutput(*found->second);
  }
  for (const Owner owner : touched) {
    if (const auto found = owners_.find(owner); found != owners_.end() && !found->second->closing) {
      flush(*found->second);
    }
  }
}

void Server::syncWatches() {
  const auto active = router_.activeDevices();
  clocks_->sync(active);
  std::erase_if(
      owed_, [&](const auto& o) { return std::find(active.begin(), active.end(), o.first) == active.end(); });
  auto pids = router_.playerPIDs();
  if (const EngineStreams* streams = engine_.streams()) {
    const auto more = streams->playerPIDs();
    pids.insert(pids.end(), more.begin(), more.end());
  }
  processes_->sync(pids);
}

void Server::processEnded(pid_t pid) {
  router_.processEnded(pid);
  if (EngineStreams* streams = engine_.streams()) streams->processEnded(pid);
}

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
  if (EngineStreams* streams = engine_.streams()) {
    if (streams->ownerOf(frame->stream) == connection.owner) {
      streams->supply(frame->stream, frame->sampleTime, frame->samples.data(), frame->samples.size());
    }
    return;
  }
  if (router_.ownerOf(frame->stream) == connection.owner) {
    router_.supply(frame->stream, frame->sampleTime, frame->samples.data(), frame->samples.size());
  }
}

Connection* Server::streamOwner(std::uint32_t stream) {
  const auto owner = router_.ownerOf(stream);
  if (!owner) return nullptr;
  const auto found = owners_.find(*owner);
  return found == owners_.end() ? nullptr : found->second;
}

void Server::onClock(int fd) {
  const auto clock = clocks_->deviceOf(fd);
  if (!clock) return;
  machine_.losses(*clock).skippedPeriods += owed_[*clock].add(clocks_->expirations(fd));
  playOwed();
}

void Server::playOwed() {
  std::set<Owner> touched;
  bool played = false;
  const auto now = OwedPeriods::Clock::now();
  for (auto& [clock, owed] : owed_) {
    while (owed.owed() > 0 && (now >= owed.deadline() || !router_.awaitsAudio(clock))) {
      playPeriod(clock, touched);
      owed.played(now);
      played = true;
    }
  }
  if (!played) return;
  for (const Owner owner : touched) {
    if (const auto found = owners_.find(owner); found != owners_.end()) flush(*found->second);
  }
  // Streams the periods found ended; this also stops the clocks of idle devices.
  endStreams();
}

void Server::playPeriod(AudioObjectID clock, std::set<Owner>& touched) {
  for (const AudioObjectID device : router_.devicesOnClock(clock)) {
    const PeriodOutput out = router_.tick(device);
    for (const auto& [stream, samples] : out.recorded) {
      if (Connection* c = streamOwner(stream)) {
        wire::encode(wire::AudioFrame{stream, out.sampleTime, samples}, c->output);
        touched.insert(c->owner);
      }
    }
    const std::uint32_t frames = router_.periodFrames(device);
    for (const auto stream : out.wantAudio) {
      if (Connection* c = streamOwner(stream)) {
        wire::encode(
            wire::RenderRequest{
                stream, out.sampleTime + std::uint64_t{AudioRouter::kAskAheadPeriods} * frames, frames},
            c->output);
        touched.insert(c->owner);
      }
    }
  }
}

int Server::owedWaitMs() const {
  std::optional<OwedPeriods::Clock::time_point> first;
  for (const auto& [clock, owed] : owed_) {
    if (owed.owed() > 0 && (!first || owed.deadline() < *first)) first = owed.deadline();
  }
  if (!first) return -1;
  const auto left = *first - OwedPeriods::Clock::now();
  if (left <= OwedPeriods::Clock::duration::zero()) return 0;
  // Rounded up: waking before the deadline would only spin.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void Server::drop(Connection& connection) {
  const int fd = connection.fd.get();
  const Owner owner = connection.owner;
  const pid_t pid = connection.pid;
  machine_.removeListeners(owner);
  router_.removeOwner(owner);
  if (EngineStreams* streams = engine_.streams()) streams->removeOwner(owner);
  // A player that hung up because it is exiting may be gone already.
  if (!ProcessWatch::alive(pid)) processEnded(pid);
  if (clocks_ && processes_) syncWatches();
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
