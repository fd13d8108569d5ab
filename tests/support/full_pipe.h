#pragma once
// A host that keeps a program's output pipe open but never reads it: the
// pipe filled from outside, what it held read back, the program reaped.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "posix/unique_fd.h"

namespace testsupport {

// Writes through an opening of the pipe of our own, non-blocking, until not
// one more byte fits; the program's opening stays blocking. Returns the count.
inline std::size_t fillPipe(int writeEnd) {
  const std::string path = "/proc/self/fd/" + std::to_string(writeEnd);
  const posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return 0;
  std::size_t filled = 0;
  for (const std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
    const std::string bytes(chunk, 'x');
    for (ssize_t n; (n = ::write(fd.get(), bytes.data(), bytes.size())) > 0;) {
      filled += static_cast<std::size_t>(n);
    }
  }
  return filled;
}

// Everything until every writer has closed the pipe.
inline std::string readToEnd(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The wait status of a child once it has ended; nullopt when it still runs after `seconds`.
inline std::optional<int> reapWithin(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace testsupport
