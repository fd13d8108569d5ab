#pragma once
// The server's listening socket, guarded by a lock file beside it so that
// only one server serves a path; the lock file holds that server's PID.

#include <sys/types.h>

#include <string>

#include "posix/unique_fd.h"

namespace audio_server {

class ServerSocket {
 public:
  enum class Outcome { listening, alreadyServed, failed };

  ServerSocket() = default;
  ~ServerSocket();
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Takes the lock (waiting a little for a server that is going away),
  // replaces a stale socket and listens with mode 0600. alreadyServed when
  // another server of ours holds the lock and answers; *error says which one
  // (and why, on failure).
  Outcome open(const std::string& path, std::string* error);

  int fd() const { return listenFd_.get(); }
  const std::string& path() const { return path_; }
  // The path still leads to our socket: nobody removed or replaced it.
  bool stillAtPath() const;

 private:
  bool lock(std::string* error, bool* served);
  bool listenOn(std::string* error);

  std::string path_;
  posix::UniqueFd listenFd_;
  posix::UniqueFd lockFd_;
  bool locked_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace audio_server
