#pragma once
// Both ends of a pipe, or of a connected socket pair, each closing itself.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "posix/unique_fd.h"

namespace testsupport {

struct PipeEnds {
  posix::UniqueFd read;
  posix::UniqueFd write;
};

// Throws std::runtime_error when the system has none to give.
inline PipeEnds makePipe(int flags = O_CLOEXEC) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) throw std::runtime_error("pipe failed");
  return {posix::UniqueFd(fds[0]), posix::UniqueFd(fds[1])};
}

// type: SOCK_STREAM, or SOCK_SEQPACKET where each write is one read on the other end.
inline PipeEnds makeSocketPair(int type = SOCK_STREAM) {
  int fds[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
  return {posix::UniqueFd(fds[0]), posix::UniqueFd(fds[1])};
}

}  // namespace testsupport
