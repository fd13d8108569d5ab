#pragma once
// Tells the server when the processes behind players' process objects end: a
// pidfd per process in the server's epoll, readable once the process has
// exited, and a slow timer as a backstop (kill(pid, 0) and the process state)
// armed only while there is a process to watch, so an idle server sleeps.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

#include "posix/unique_fd.h"

namespace audio_server {

class ProcessWatch {
 public:
  static constexpr std::uint64_t kCheckNs = 2'000'000'000;

  // Descriptors are added to epoll with data.u64 = tag | fd.
  ProcessWatch(int epoll, std::uint64_t tag);
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Watches exactly these PIDs.
  void sync(const std::vector<pid_t>& pids);
  // After an event on one of our descriptors: the watched PIDs found ended.
  std::vector<pid_t> ended(int fd);

  // False once the process has exited, reaped or not.
  static bool alive(pid_t pid);

 private:
  void watch(int fd);

  int epoll_;
  std::uint64_t tag_;
  posix::UniqueFd timer_;
  bool timerArmed_ = false;
  std::map<pid_t, posix::UniqueFd> pidfds_;  // invalid where no pidfd could be had
};

}  // namespace audio_server
