#include "server/server/server_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "posix/unique_fd.h"
#include "server/protocol/unix_socket.h"

namespace audio_server {

namespace {

std::string failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// " (owned by uid N)" when a file is not ours: another user's server is the likely holder.
std::string ownerNote(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || info.st_uid == ::geteuid()) return {};
  return " (owned by uid " + std::to_string(info.st_uid) + ")";
}

enum class Answer { nobody, us, otherUser };

Answer answers(const std::string& path, uid_t* peerUid) {
  const posix::UniqueFd fd(wire::connectUnix(path));
  if (!fd.valid()) return Answer::nobody;
  const auto peer = wire::peerCredentials(fd.get());
  if (peer && peer->uid == ::geteuid()) return Answer::us;
  *peerUid = peer ? peer->uid : 0;
  return Answer::otherUser;
}

// The PID the serving server wrote into the lock file; 0 when unreadable.
pid_t holderOf(int lockFd) {
  char text[32] = {};
  if (::pread(lockFd, text, sizeof text - 1, 0) <= 0) return 0;
  return static_cast<pid_t>(std::strtol(text, nullptr, 10));
}

std::string byServer(pid_t pid) {
  return pid > 0 ? "another server (pid " + std::to_string(pid) + ")" : "another server";
}

}  // namespace

ServerSocket::~ServerSocket() {
  if (listenFd_.valid()) {
    listenFd_.reset();
    // Only our own socket: a later server may have taken the path over.
    if (stillAtPath()) ::unlink(path_.c_str());
  }
  if (lockFd_.valid()) {
    // The file stays: unlinking it would let a waiting server and a new one
    // lock two different files.
    if (locked_ && ::ftruncate(lockFd_.get(), 0) != 0) {
      // Nothing to do: the stale PID is harmless once the lock is released.
    }
    lockFd_.reset();
  }
}

bool ServerSocket::stillAtPath() const {
  struct stat info {};
  return ::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

ServerSocket::Outcome ServerSocket::open(const std::string& path, std::string* error) {
  path_ = path;
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *error = "socket path is empty or too long: " + path;
    return Outcome::failed;
  }
  bool served = false;
  if (!lock(error, &served)) return served ? Outcome::alreadyServed : Outcome::failed;
  return listenOn(error) ? Outcome::listening : Outcome::failed;
}

bool ServerSocket::lock(std::string* error, bool* served) {
  const std::string lockPath = path_ + ".lock";
  lockFd_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lockFd_.valid()) {
    *error = failure("cannot open", lockPath) + ownerNote(lockPath);
    return false;
  }
  // A server that is shutting down still holds the lock for a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (::flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *error = failure("cannot lock", lockPath);
      return false;
    }
    uid_t peerUid = 0;
    switch (answers(path_, &peerUid)) {
      case Answer::us:
        *served = true;
        *error = byServer(holderOf(lockFd_.get())) + " already serves " + path_;
        return false;
      case Answer::otherUser:
        *error = path_ + " is served by another user's server (uid " + std::to_string(peerUid) + ")";
        return false;
      case Answer::nobody:
        break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      *error = byServer(holderOf(lockFd_.get())) + " holds " + lockPath + " but does not answer on " + path_ +
               ownerNote(path_);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  locked_ = true;
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lockFd_.get(), 0) != 0 || ::pwrite(lockFd_.get(), pid.data(), pid.size(), 0) < 0) {
    *error = failure("cannot write", lockPath);
    return false;
  }
  return true;
}

bool ServerSocket::listenOn(std::string* error) {
  // Holding the lock, whatever socket is at the path was left by a server that died.
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      *error = path_ + " exists and is not a socket";
      return false;
    }
    if (info.st_uid != ::geteuid()) {
      *error = path_ + " is another user's socket" + ownerNote(path_);
      return false;
    }
    ::unlink(path_.c_str());
  }
  listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listenFd_.valid()) {
    *error = failure("socket", path_);
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(listenFd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(previous);
  if (bound != 0) {
    *error = failure("cannot bind", path_);
    listenFd_.reset();
    return false;
  }
  if (::chmod(path_.c_str(), 0600) != 0 || ::lstat(path_.c_str(), &info) != 0 ||
      ::listen(listenFd_.get(), 64) != 0) {
    *error = failure("cannot listen on", path_);
    return false;
  }
  device_ = info.st_dev;
  inode_ = info.st_ino;
  return true;
}

}  // namespace audio_server
