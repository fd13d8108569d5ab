#include "platform/user_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace platform {

namespace {

constexpr auto kRetryInterval = std::chrono::milliseconds(5);

std::string directoryPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tavrin-audio-helper";
  return "/tmp/tavrin-audio-helper-" + std::to_string(::geteuid());
}

// The directory opened without following a link, and only when it is ours
// and closed to others: in /tmp anyone could have made it first.
int openDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  const bool ours = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
  if (!ours || ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int openLockFile(const std::string& name) {
  const int directory = openDirectory(directoryPath());
  if (directory < 0) return -1;
  // Close-on-exec: a server this process starts must not hold the lock on.
  const int fd = ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(directory);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool lockWithin(int fd, std::optional<std::chrono::milliseconds> patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience.value_or(std::chrono::milliseconds(0));
  for (;;) {
    if (::flock(fd, patience ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRetryInterval);
  }
}

}  // namespace

UserLock::UserLock(const std::string& name, std::optional<std::chrono::milliseconds> patience) {
  const int fd = openLockFile(name);
  if (fd < 0) return;
  if (!lockWithin(fd, patience)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

UserLock::~UserLock() {
  // Closing the only descriptor of the opening releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
