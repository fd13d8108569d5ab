/*
 * Relays connections between clients and a target server, and appends what the clients send to one
 * shared buffer. One thread accepts, and each accepted client gets a thread that opens its own
 * connection to the target and copies bytes both ways. The threads also poll the read end of a
 * stop pipe to which nothing is written: closing its write end wakes them together, so that the
 * destructor can join them.
 */
#include "support/recording_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "server/protocol/unix_socket.h"
#include "support/server_fixture.h"

namespace testsupport {

RecordingProxy::RecordingProxy(std::string targetPath, std::chrono::milliseconds answerDelay)
    : target_(std::move(targetPath)), answerDelay_(answerDelay) {
  char pattern[] = "/tmp/tavrin-proxy-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  path_ = directory_ + "/sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy leaves out the last byte, so sun_path stays
  // NUL-terminated.
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int stop[2];
  if (!listener_ ||
      ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
    throw std::runtime_error("recording proxy: " + std::string(std::strerror(errno)));
  }
  stopRead_.reset(stop[0]);
  stopWrite_.reset(stop[1]);
  // Started last, because the thread uses the listener and the stop pipe from its first poll on.
  acceptor_ = std::thread([this] { acceptClients(); });
}

RecordingProxy::~RecordingProxy() {
  stopWrite_.reset();
  // The acceptor must end before connections_ is walked: it is the one thread that adds to the
  // vector, and no lock guards it.
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  stopRead_.reset();
  listener_.reset();
  removeTree(directory_);
}

std::string RecordingProxy::clientBytes() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

void RecordingProxy::acceptClients() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Tests for any event, since a pipe whose write end is closed reports POLLHUP and not POLLIN.
    // After EINTR both revents still hold their initial 0, and the loop polls again.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    posix::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) {
      connections_.emplace_back([this, fd = std::move(client)]() mutable { pass(std::move(fd)); });
    }
  }
}

void RecordingProxy::pass(posix::UniqueFd client) {
  const posix::UniqueFd server(audio_server::wire::connectUnix(target_));
  if (!server) return;
  for (bool open = true; open;) {
    pollfd fds[3] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      // End of file or an error on one side ends both, as half-closed connections are not kept up.
      if (got <= 0) {
        open = false;
        break;
      }
      const std::string_view bytes(buffer, static_cast<std::size_t>(got));
      if (i == 0) {
        // Recorded before it is passed on, so once a client has the answer to a request,
        // clientBytes() already contains that request.
        const std::lock_guard lock(mutex_);
        sent_.append(bytes);
      } else if (answerDelay_.count() > 0) {
        // Stopping the proxy cuts the wait short.
        pollfd stop{stopRead_.get(), POLLIN, 0};
        // The break leaves the inner loop with this answer unsent; the outer poll then sees the
        // stop pipe and ends the connection. As one thread serves both directions, the wait also
        // holds back what the client sends meanwhile.
        if (::poll(&stop, 1, static_cast<int>(answerDelay_.count())) != 0) break;
      }
      open = audio_server::wire::sendAll(i == 0 ? server.get() : client.get(), bytes);
    }
  }
}

}  // namespace testsupport
