#pragma once
// Unix stream sockets shared by the server and its clients.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posix/unique_fd.h"

namespace audio_server::wire {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

// A blocking, close-on-exec connection; -1 with errno set when nothing answers.
// A positive timeout bounds the wait for a listener whose backlog is full
// (a server that has stopped accepting); errno is then EAGAIN.
int connectUnix(const std::string& path, std::chrono::milliseconds timeout = {});

// connectUnix, kept only when the server runs as this user: another user's
// socket at the path is treated as nothing answering.
int connectOwnServer(const std::string& path, std::chrono::milliseconds timeout = {});

// What the kernel says about the other end, never what the peer claims.
std::optional<PeerCredentials> peerCredentials(int fd);

// Writes everything (retrying short writes); false on error. Never raises SIGPIPE.
bool sendAll(int fd, std::string_view bytes);
// sendAll that gives up (false, errno ETIMEDOUT) when the peer has not taken
// everything by the deadline.
bool sendAllBefore(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// One non-blocking send of bytes with descriptors riding on the first of
// them (SCM_RIGHTS); the send's own result. Never raises SIGPIPE.
ssize_t sendWithDescriptors(int fd, std::string_view bytes, const int* fds, std::size_t count);

// One recv that also takes descriptors sent with the bytes (close-on-exec),
// appended to `fds`; more than `room` in one message are closed.
ssize_t receiveWithDescriptors(int fd, char* buffer, std::size_t size, int flags,
                               std::vector<posix::UniqueFd>& fds, std::size_t room = 4);

// Milliseconds left until the deadline, for poll: at least 0, at most INT_MAX.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace audio_server::wire
