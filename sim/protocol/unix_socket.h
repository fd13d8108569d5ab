#pragma once
// Unix stream sockets shared by the server and its clients.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace sim::wire {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

// A blocking, close-on-exec connection; -1 with errno set when nothing answers.
int connectUnix(const std::string& path);

// connectUnix, kept only when the server runs as this user: another user's
// socket at the path is treated as nothing answering.
int connectOwnServer(const std::string& path);

// What the kernel says about the other end, never what the peer claims.
std::optional<PeerCredentials> peerCredentials(int fd);

// Writes everything (retrying short writes); false on error. Never raises SIGPIPE.
bool sendAll(int fd, std::string_view bytes);

}  // namespace sim::wire
