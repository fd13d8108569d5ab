/*
 * Opens Unix stream connections, asks the kernel who is at the other end, and writes whole
 * buffers. Connecting to one's own server builds on the plain connect and the credential check,
 * and failures of either connect leave their reason in errno.
 */
#include "sim/protocol/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/unique_fd.h"

namespace sim::wire {

int connectUnix(const std::string& path) {
  sockaddr_un address{};
  // The size must stay below the array's so that the terminating null copied below still fits. An
  // empty path gets the same error.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Closing the descriptor may overwrite errno, so connect's own error is put back afterwards.
    const int saved = errno;
    fd.reset();
    errno = saved;
    return -1;
  }
  return fd.release();
}

int connectOwnServer(const std::string& path) {
  posix::UniqueFd fd(connectUnix(path));
  if (!fd) return -1;
  const auto peer = peerCredentials(fd.get());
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

// On false, a leading part of the bytes may already have been sent.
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

}  // namespace sim::wire
