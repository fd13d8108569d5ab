/*
 * Keeps the time of a daemon's loss as decimal wall-clock seconds in a small file, since a later
 * process has to compare it with its own clock. Writing is best effort, and anything doubtful on
 * reading counts as no recent loss.
 */
#include "server/engines/lost_daemon_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "posix/unique_fd.h"

namespace audio_server {

namespace {

std::string markerPath(const std::string& directory) { return directory + "/" + kLostMarkerName; }

long long wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void markDaemonLost(const std::string& directory) {
  posix::UniqueFd file(
      ::open(markerPath(directory).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return;
  const std::string when = std::to_string(wallSeconds()) + "\n";
  [[maybe_unused]] const auto written = ::write(file.get(), when.data(), when.size());
}

bool daemonLostRecently(const std::string& directory) {
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the checks below then accept
  // only a regular file owned by this user.
  posix::UniqueFd file(::open(markerPath(directory).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return false;
  }
  char text[32];
  const auto n = ::read(file.get(), text, sizeof text);
  long long when = 0;
  if (n <= 0 || std::from_chars(text, text + n, when).ec != std::errc()) return false;
  const long long age = wallSeconds() - when;
  // A negative age, as after the clock was set back, does not count; with a life of 60 s, an age
  // of 60 still does and 61 does not.
  return age >= 0 && age <= kLostMarkerLife.count();
}

void clearDaemonLost(const std::string& directory) { ::unlink(markerPath(directory).c_str()); }

}  // namespace audio_server
