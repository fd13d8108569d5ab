/*
 * Keeps accepting clients while the caller waits for something else. pause() alternates between
 * hanging up on clients held too long and polling, and release() moves the remaining ones out to
 * the caller. New clients go to the back of held_, so its front is the oldest and sets the next
 * wake-up.
 */
#include "server/server/waiting_room.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace audio_server {

using Clock = std::chrono::steady_clock;

void WaitingRoom::pause(int fd, std::chrono::milliseconds most) {
  const auto end = Clock::now() + most;
  for (;;) {
    hangUpOnOld();
    auto wake = end;
    if (!held_.empty()) wake = std::min(wake, held_.front().since + kHoldBound);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    // Past the cap (or out of descriptors) the rest wait in the backlog.
    const bool room = held_.size() < kMaxHeld && !starved_;
    pollfd watched[2] = {{room ? listenFd_ : -1, POLLIN, 0}, {fd, POLLIN, 0}};
    // Whole milliseconds would turn 0.4 ms left into 0 and make the loop spin, hence the extra 1.
    // poll skips a negative descriptor.
    const int n = ::poll(watched, 2, static_cast<int>(std::max<long long>(left.count(), 0) + 1));
    if (n > 0 && (watched[0].revents & POLLIN) != 0) acceptAll();
    if (n > 0 && fd >= 0 && watched[1].revents != 0) return;
    if (Clock::now() >= end) return;
  }
}

void WaitingRoom::acceptAll() {
  while (held_.size() < kMaxHeld) {
    posix::UniqueFd accepted(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The client that could not be accepted keeps the listener readable, so polling it further
      // would return at once; pause() stops watching it instead.
      starved_ = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
      return;
    }
    held_.push_back({std::move(accepted), Clock::now()});
  }
}

void WaitingRoom::hangUpOnOld() {
  const auto now = Clock::now();
  const auto before = held_.size();
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [&](const Held& held) { return now - held.since >= kHoldBound; }),
              held_.end());
  // Hanging up gave a descriptor back, so accepting may work again.
  if (held_.size() < before) starved_ = false;
}

std::vector<posix::UniqueFd> WaitingRoom::release() {
  hangUpOnOld();
  std::vector<posix::UniqueFd> fds;
  for (auto& held : held_) fds.push_back(std::move(held.fd));
  held_.clear();
  return fds;
}

}  // namespace audio_server
