/*
 * Gives each active device a periodic timer in one epoll set: sync matches the timers to the
 * wanted devices, deviceOf maps a descriptor back to its device, and expirations reads how many
 * periods have passed.
 */
#include "server/engines/sim/device_clocks.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

namespace audio_server {

void DeviceClocks::sync(const std::vector<AudioObjectID>& active) {
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (std::find(active.begin(), active.end(), it->first) == active.end()) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.get(), nullptr);
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto device : active) {
    // A running timer is left alone, so repeated syncs do not shift its phase.
    if (timers_.count(device) != 0) continue;
    posix::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    // No entry is stored, so a later sync can try again.
    if (!timer) continue;
    const int fd = timer.get();
    itimerspec period{};
    period.it_interval.tv_nsec = static_cast<long>(kPeriodNs);
    // A zero first expiry would leave the timer disarmed.
    period.it_value.tv_nsec = static_cast<long>(kPeriodNs);
    ::timerfd_settime(fd, 0, &period, nullptr);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag_ | static_cast<std::uint32_t>(fd);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    timers_[device] = std::move(timer);
  }
}

std::optional<AudioObjectID> DeviceClocks::deviceOf(int fd) const {
  for (const auto& [device, timer] : timers_) {
    if (timer.get() == fd) return device;
  }
  return std::nullopt;
}

std::uint64_t DeviceClocks::expirations(int fd) const {
  std::uint64_t count = 0;
  // Reading resets the count; without an expiry the non-blocking read fails and gives 0.
  if (::read(fd, &count, sizeof count) != sizeof count) return 0;
  return count;
}

}  // namespace audio_server
