/*
 * Keeps a pidfd for each watched PID in an epoll set, next to a repeating timer, and reports which
 * PIDs have ended. sync() sets the list; after an event, ended() looks at the descriptor to choose
 * between the one PID behind it and a check of the whole list. ended() removes nothing: a PID
 * stays watched until a sync() leaves it out.
 */
#include "server/server/process_watch.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

namespace audio_server {

namespace {

// A result of -1 leaves the PID to the timer's check alone.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

ProcessWatch::ProcessWatch(int epoll, std::uint64_t tag) : epoll_(epoll), tag_(tag) {
  timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (timer_) watch(timer_.get());
}

void ProcessWatch::watch(int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  // The descriptor takes the low 32 bits, so tag_ must leave them clear.
  event.data.u64 = tag_ | static_cast<std::uint32_t>(fd);
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
}

void ProcessWatch::sync(const std::vector<pid_t>& pids) {
  for (auto it = pidfds_.begin(); it != pidfds_.end();) {
    if (std::find(pids.begin(), pids.end(), it->first) != pids.end()) {
      ++it;
      continue;
    }
    if (it->second) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.get(), nullptr);
    it = pidfds_.erase(it);
  }
  for (const pid_t pid : pids) {
    if (pidfds_.count(pid) != 0 || pid <= 0) continue;
    posix::UniqueFd fd(openPidfd(pid));
    if (fd) watch(fd.get());
    pidfds_[pid] = std::move(fd);
  }
  const bool wanted = !pidfds_.empty();
  // Set only on a change: arming it at each sync() would restart the 2 s period, and frequent
  // calls could put the check off for ever.
  if (timer_ && wanted != timerArmed_) {
    itimerspec period{};
    if (wanted) {
      period.it_interval.tv_sec = static_cast<time_t>(kCheckNs / 1'000'000'000);
      period.it_value = period.it_interval;
    }
    ::timerfd_settime(timer_.get(), 0, &period, nullptr);
    timerArmed_ = wanted;
  }
}

std::vector<pid_t> ProcessWatch::ended(int fd) {
  std::vector<pid_t> gone;
  if (fd == timer_.get()) {
    std::uint64_t expirations = 0;
    if (::read(timer_.get(), &expirations, sizeof expirations) < 0) {
      // Nothing to take: a spurious wake-up still checks below.
    }
    for (const auto& [pid, pidfd] : pidfds_) {
      if (!alive(pid)) gone.push_back(pid);
    }
    return gone;
  }
  for (const auto& [pid, pidfd] : pidfds_) {
    if (pidfd.get() == fd) gone.push_back(pid);
  }
  return gone;
}

bool ProcessWatch::alive(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM means that the process exists but may not be signalled by us.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill; its state in /proc says it has ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The name in parentheses may itself hold ')', so the last one counts: in "7 (a) b) Z 1" it is
  // at 7 and the state at 9.
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

}  // namespace audio_server
