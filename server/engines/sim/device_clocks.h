#pragma once
// One 10 ms timer per running clock (a device with a stream, or the device an
// aggregate's taps hear); none for idle devices, so an idle server sleeps.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "posix/unique_fd.h"
#include "server/vocabulary.h"

namespace audio_server {

class DeviceClocks {
 public:
  static constexpr std::uint64_t kPeriodNs = 10'000'000;

  // Timers are added to epoll with data.u64 = tag | fd.
  DeviceClocks(int epoll, std::uint64_t tag) : epoll_(epoll), tag_(tag) {}
  DeviceClocks(const DeviceClocks&) = delete;
  DeviceClocks& operator=(const DeviceClocks&) = delete;

  // Starts clocks for newly active devices and stops the others.
  void sync(const std::vector<AudioObjectID>& active);
  std::optional<AudioObjectID> deviceOf(int fd) const;
  // Periods elapsed since the last call (0 when none).
  std::uint64_t expirations(int fd) const;

 private:
  int epoll_;
  std::uint64_t tag_;
  std::map<AudioObjectID, posix::UniqueFd> timers_;
};

}  // namespace audio_server
