#pragma once
// A Unix socket that passes every connection on to another socket and keeps
// what the clients sent, so a test can see everything a program wrote to its
// audio-system connection. It can also hold each answer back, making a slow
// server of a quick one.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "posix/unique_fd.h"

namespace testsupport {

class RecordingProxy {
 public:
  // Listens at once; each client is connected to targetPath when it arrives.
  // Whatever the server sends reaches the client answerDelay after it came.
  explicit RecordingProxy(std::string targetPath, std::chrono::milliseconds answerDelay = {});
  // Ends every connection and removes the socket.
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  const std::string& path() const { return path_; }

  // Everything the clients have sent so far, all connections in turn.
  std::string clientBytes() const;

 private:
  void acceptClients();
  void pass(posix::UniqueFd client);

  std::string target_;
  std::chrono::milliseconds answerDelay_;
  std::string directory_;
  std::string path_;
  posix::UniqueFd listener_;
  posix::UniqueFd stopRead_;  // readable once the proxy is being torn down
  posix::UniqueFd stopWrite_;
  mutable std::mutex mutex_;
  std::string sent_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace testsupport
