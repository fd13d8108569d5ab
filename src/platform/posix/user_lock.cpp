#include "platform/user_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "posix/unique_fd.h"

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
posix::UniqueFd openDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  struct stat info {};
  const bool ours = ::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
  if (!ours || ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)) return {};
  return fd;
}

posix::UniqueFd openLockFile(const std::string& name) {
  const posix::UniqueFd directory = openDirectory(directoryPath());
  if (!directory) return {};
  // Close-on-exec: a server this process starts must not hold the lock on.
  posix::UniqueFd fd(
      ::openat(directory.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return {};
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
  posix::UniqueFd fd = openLockFile(name);
  if (fd && lockWithin(fd.get(), patience)) fd_ = std::move(fd);
}

// Closing the only descriptor of the opening releases the lock.
UserLock::~UserLock() = default;

}  // namespace platform
