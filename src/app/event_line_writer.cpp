#include "app/event_line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace tavrin {

namespace {

// O_NONBLOCK set on a shared descriptor would reach the host and every other
// process holding the same pipe. Opening the pipe again through /proc gives an
// open file description of our own that can be non-blocking alone.
int openOwnNonBlocking(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

EventLineWriter::EventLineWriter(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return;
  if (S_ISSOCK(info.st_mode)) {
    kind_ = Kind::socket;
  } else if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
    // Opening a regular file again would start at offset 0 over what is there.
    kind_ = Kind::neverBlocks;
  } else {
    ownFd_.reset(openOwnNonBlocking(fd_));
    if (ownFd_) kind_ = Kind::ownOpening;
  }
}

long EventLineWriter::writeNow(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const char* data = bytes.data() + done;
    const std::size_t size = bytes.size() - done;
    ssize_t n = -1;
    switch (kind_) {
      case Kind::socket:
        n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Kind::ownOpening:
        n = ::write(ownFd_.get(), data, size);
        break;
      case Kind::neverBlocks:
        n = ::write(fd_, data, size);
        break;
      case Kind::pollFirst: {
        // Best effort: another writer may fill the pipe between the two calls,
        // and POLLOUT promises only PIPE_BUF bytes.
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return static_cast<long>(done);
        n = ::write(fd_, data, size);
        break;
      }
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && !wouldBlock(errno)) {
      return -1;
    } else {
      break;
    }
  }
  return static_cast<long>(done);
}

EventLineWriter::Outcome EventLineWriter::write(std::string_view line) {
  const std::lock_guard lock(mutex_);
  if (!pending_.empty()) {
    const long n = writeNow(pending_);
    if (n < 0) {
      pending_.clear();
      return Outcome::dropped;
    }
    pending_.erase(0, static_cast<std::size_t>(n));
    if (!pending_.empty()) return Outcome::dropped;
  }
  const long n = writeNow(line);
  if (n <= 0) return Outcome::dropped;
  if (static_cast<std::size_t>(n) == line.size()) return Outcome::written;
  pending_.assign(line.substr(static_cast<std::size_t>(n)));
  return Outcome::pending;
}

bool EventLineWriter::flush(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::lock_guard lock(mutex_);
  while (!pending_.empty()) {
    const long n = writeNow(pending_);
    if (n < 0) {
      pending_.clear();
      break;
    }
    pending_.erase(0, static_cast<std::size_t>(n));
    if (pending_.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd ready{pollTarget(), POLLOUT, 0};
    ::poll(&ready, 1, static_cast<int>(left));
  }
  return pending_.empty();
}

}  // namespace tavrin
