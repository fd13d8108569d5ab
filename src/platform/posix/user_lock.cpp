#include "platform/user_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "posix/per_user_directory.h"

namespace platform {

namespace {

constexpr auto kRetryInterval = std::chrono::milliseconds(5);

posix::UniqueFd openLockFile(const std::string& name, std::string* problem) {
  const std::string path =
      posix::perUserDirectoryPath("tavrin-audio-helper", posix::PlaceVariables::current());
  const posix::UniqueFd directory = posix::openPrivateDirectory(path, problem);
  if (!directory) return {};
  // Close-on-exec: a server this process starts must not hold the lock on.
  posix::UniqueFd fd(
      ::openat(directory.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    *problem = path + "/" + name + ": " + std::strerror(errno);
    return {};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    *problem = path + "/" + name + " is not a file of this user";
    return {};
  }
  return fd;
}

// 0 once locked; EWOULDBLOCK when still held by another at `until`; else the failure.
int lockBefore(int fd, std::optional<std::chrono::steady_clock::time_point> until) {
  for (;;) {
    if (::flock(fd, until ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= *until) return errno;
    std::this_thread::sleep_for(kRetryInterval);
  }
}

}  // namespace

UserLock::UserLock(const std::string& name, std::optional<std::chrono::steady_clock::time_point> until) {
  posix::UniqueFd fd = openLockFile(name, &problem_);
  if (!fd) return;
  if (const int failure = lockBefore(fd.get(), until); failure != 0) {
    if (failure == EWOULDBLOCK) {
      state_ = State::busy;
    } else {
      problem_ = name + ": flock: " + std::strerror(failure);
    }
    return;
  }
  fd_ = std::move(fd);
  state_ = State::held;
}

// Closing the only descriptor of the opening releases the lock.
UserLock::~UserLock() = default;

}  // namespace platform
