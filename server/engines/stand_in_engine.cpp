#include "server/engines/stand_in_engine.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

#include "server/engines/pipewire/pipewire_engine.h"

namespace audio_server {

namespace {

using std::chrono::milliseconds;

// The socket appears on bind, a moment before the daemon listens: looked at
// again this soon after a change.
constexpr milliseconds kAfterChange{100};
// Changes inotify cannot see (a watch that could not be made, a socket file
// kept across restarts) are caught this late.
constexpr milliseconds kCoarseRetry{2000};
// A daemon that listens but does not answer (stopped) is asked no more often than this.
constexpr milliseconds kSilentRetry{5000};
constexpr milliseconds kAnswerBound{1000};

void add(int set, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event);
}

}  // namespace

StandInEngine::StandInEngine(Machine& machine, std::optional<PipeWireSocket> socket)
    : SimEngine(machine), socket_(std::move(socket)) {
  if (!socket_) return;
  events_.reset(::epoll_create1(EPOLL_CLOEXEC));
  timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!events_ || !timer_) {
    events_.reset();
    return;
  }
  directory_.emplace(socket_->directory);
  if (directory_->fd() >= 0) add(events_.get(), directory_->fd());
  add(events_.get(), timer_.get());
  add(events_.get(), SimEngine::fd());
  arm(kCoarseRetry);
}

void StandInEngine::arm(milliseconds in) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(in).count();
  const itimerspec once{{0, 0}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ::timerfd_settime(timer_.get(), 0, &once, nullptr);
}

bool StandInEngine::watchFired() const {
  epoll_event events[3];
  const int n = ::epoll_wait(events_.get(), events, 3, 0);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd != SimEngine::fd()) return true;
  }
  return false;
}

bool StandInEngine::dispatch() {
  SimEngine::dispatch();
  if (!events_ || !watchFired()) return true;
  std::uint64_t expirations = 0;
  const bool timed = ::read(timer_.get(), &expirations, sizeof expirations) > 0;
  if (directory_) directory_->drain();
  if (!socket_->listens()) {
    arm(timed ? kCoarseRetry : kAfterChange);
    return true;
  }
  std::string why;
  if (!pw::daemonAnswers(kAnswerBound, &why)) {
    arm(kSilentRetry);
    return true;
  }
  error_ = "PipeWire answers again: this simulated machine hands over to a server on pipewire";
  return false;
}

}  // namespace audio_server
