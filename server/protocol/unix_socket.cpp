/*
 * Opens Unix stream connections, identifies the process at the other end, and moves bytes and
 * descriptors across. connectOwnServer combines connectUnix with peerCredentials, and
 * sendAllBefore takes its poll timeouts from millisecondsUntil. New descriptors sit in a UniqueFd
 * until they are handed to the caller, so an early return closes them.
 */
#include "server/protocol/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "posix/unique_fd.h"

namespace audio_server::wire {

int connectUnix(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  // The copy below includes the terminating zero, so the path must be strictly shorter than
  // sun_path.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  // A Unix stream connect waits for room in the listener's backlog under the
  // send timeout; it is cleared again once connected.
  const auto limit = [&fd](std::chrono::milliseconds ms) {
    // 1500 ms becomes 1 s and 500000 us. A zero timeval means no timeout, which is how the limit
    // is lifted after connecting.
    timeval tv{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
    return ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  };
  const bool bounded = timeout.count() > 0 && limit(timeout);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || (bounded && !limit(std::chrono::milliseconds(0)))) {
    // Closing the descriptor may change errno, so the cause of the failure is kept across it.
    const int saved = errno;
    fd.reset();
    errno = saved;
    return -1;
  }
  return fd.release();
}

int connectOwnServer(const std::string& path, std::chrono::milliseconds timeout) {
  posix::UniqueFd fd(connectUnix(path, timeout));
  if (!fd) return -1;
  const auto peer = peerCredentials(fd.get());
  // The kernel records the peer's effective user id, so it is compared with geteuid rather than
  // getuid.
  if (!peer || peer->uid != ::geteuid()) {
    fd.reset();
    errno = EACCES;
    return -1;
  }
  return fd.release();
}

std::optional<PeerCredentials> peerCredentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return std::nullopt;
  }
  return PeerCredentials{cred.pid, cred.uid};
}

// On false a part of the bytes may already have been sent, so the stream can be left in the middle
// of a frame.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sendAllBefore(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT keeps send from blocking even on a blocking socket; all waiting happens in
    // poll, where the deadline applies.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // A hang-up or error also ends the poll, and the next send then reports it. After EINTR the
    // loop comes round and computes the remaining time afresh.
    pollfd wait{fd, POLLOUT, 0};
    const int ready = ::poll(&wait, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
  }
  return true;
}

ssize_t sendWithDescriptors(int fd, std::string_view bytes, const int* fds, std::size_t count) {
  iovec data{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  // A stream socket needs at least one byte of real data to carry descriptors, and the control
  // buffer has room for four.
  if (count > 4 || bytes.empty()) {
    errno = EINVAL;
    return -1;
  }
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // msg_controllen counts the padding after the descriptors and cmsg_len does not: for one
  // descriptor on 64-bit Linux they are 24 and 20.
  message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * count);
  std::memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
  // After a short send the descriptors have already gone with the first bytes, so the remainder
  // must be sent without them.
  return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// room is compared with the size of the whole vector, so descriptors already in fds count against
// it.
ssize_t receiveWithDescriptors(int fd, char* buffer, std::size_t size, int flags,
                               std::vector<posix::UniqueFd>& fds, std::size_t room) {
  iovec data{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The message length includes its header: on 64-bit Linux a cmsg_len of 24 less 16 leaves 8
    // bytes, or two descriptors.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      // Owned at once, so one that is not moved into fds is closed at the end of this iteration.
      posix::UniqueFd owned(received);
      // A peer that floods descriptors does not fill this process's table.
      if (fds.size() < room) fds.push_back(std::move(owned));
    }
  }
  return n;
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, because 0.4 ms cut to 0 would make poll return at once and sendAllBefore report a
  // timeout early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

}  // namespace audio_server::wire
