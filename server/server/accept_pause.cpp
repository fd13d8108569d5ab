/*
 * Takes a listening socket out of an epoll set and puts it back, with a one-shot timer in the same
 * set to end the pause. pause() and resume() both test paused_ first, so repeated calls change
 * nothing, and onTimer() ends the pause through resume() too.
 */
#include "server/server/accept_pause.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace audio_server {

namespace {

// Fires once, as it_interval stays zero. ns must stay below 1'000'000'000, the limit of tv_nsec.
void arm(int timer, long ns) {
  itimerspec when{};
  when.it_value.tv_nsec = ns;
  ::timerfd_settime(timer, 0, &when, nullptr);
}

}  // namespace

AcceptPause::AcceptPause(int epoll, int listenFd, std::uint64_t listenTag, std::uint64_t timerTag)
    : epoll_(epoll), listenFd_(listenFd), listenTag_(listenTag) {
  // Made up front: at the limit there would be no descriptor left for it.
  timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer_) throw std::runtime_error("timerfd_create failed");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = timerTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_.get(), &event);
}

bool AcceptPause::exhausted(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void AcceptPause::pause() {
  if (paused_) return;
  paused_ = true;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listenFd_, nullptr);
  arm(timer_.get(), kPauseNs);
}

void AcceptPause::resume() {
  if (!paused_) return;
  paused_ = false;
  arm(timer_.get(), 0);  // disarms
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = listenTag_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFd_, &event);
}

void AcceptPause::onTimer() {
  std::uint64_t expirations = 0;
  if (::read(timer_.get(), &expirations, sizeof expirations) < 0) {
    // Disarmed meanwhile: nothing was pending.
  }
  // Does nothing if another resume() came between the timer's event and this call.
  resume();
}

}  // namespace audio_server
