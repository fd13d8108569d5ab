#pragma once
// Out of descriptors (or kernel memory), accept() fails at once for as long
// as a peer waits in the backlog, so a level-triggered listening socket would
// wake the loop for ever. The server stops watching the socket for a short
// while instead, or until a client leaves and frees a descriptor.

#include <cstdint>

#include "posix/unique_fd.h"

namespace audio_server {

class AcceptPause {
 public:
  static constexpr long kPauseNs = 100'000'000;

  // The listening socket is watched with data.u64 = listenTag, the timer
  // with timerTag; the socket is expected to be watched already.
  AcceptPause(int epoll, int listenFd, std::uint64_t listenTag, std::uint64_t timerTag);
  AcceptPause(const AcceptPause&) = delete;
  AcceptPause& operator=(const AcceptPause&) = delete;

  // The accept errors that mean "no room now" rather than "this peer failed".
  static bool exhausted(int error);

  // Stops watching the socket and arms the timer; nothing when paused already.
  void pause();
  // Watches the socket again: the timer fired or a descriptor was freed.
  void resume();
  // After the timer's event.
  void onTimer();

 private:
  int epoll_;
  int listenFd_;
  std::uint64_t listenTag_;
  posix::UniqueFd timer_;
  bool paused_ = false;
};

}  // namespace audio_server
