/*
 * Opens a log relative to a directory descriptor and appends to it, moving it aside when the next
 * text would pass its bound. open() checks the path, walks to the directory and keeps its
 * descriptor; reopen() opens the file from there, at the start and after each move. A directory
 * renamed later therefore does not lead the log elsewhere.
 */
#include "server/server/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace audio_server {

namespace {

std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

// Walks the path from / one component at a time, never through a link; made
// components get 0700. The last directory must be ours and closed to others.
posix::UniqueFd openDirectory(const std::string& path, std::string* error) {
  posix::UniqueFd at(::open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  std::size_t start = 0;
  // "/a//b" gives the parts "", "a", "" and "b"; the empty ones are skipped, and start ends at 6,
  // past the size of 5.
  while (at && start < path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      *error = "the log path may not hold '..': " + path;
      return {};
    }
    constexpr int kFlags = O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(at.get(), part.c_str(), kFlags);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means someone else made it in between; the openat below still refuses a link or a
      // plain file.
      if (::mkdirat(at.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = why("cannot make " + path);
        return {};
      }
      next = ::openat(at.get(), part.c_str(), kFlags);
    }
    at.reset(next);
  }
  if (!at) {
    *error = why("cannot open " + path);
    return {};
  }
  struct stat info {};
  // 022 are the write bits of group and others: 0755 passes, 0775 does not.
  if (::fstat(at.get(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
    *error = path + " is not a private directory of this user";
    return {};
  }
  return at;
}

}  // namespace

std::optional<LogFile> LogFile::open(const std::string& path, std::size_t bound, std::string* error) {
  const auto slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash + 1 >= path.size()) {
    *error = "the log path must be absolute and name a file: " + path;
    return std::nullopt;
  }
  // For "/x.log" this passes an empty string, so the walk stays at / and the checks apply to the
  // root.
  auto directory = openDirectory(path.substr(0, slash), error);
  if (!directory) return std::nullopt;
  LogFile log(std::move(directory), path.substr(slash + 1), bound);
  if (!log.reopen(error)) return std::nullopt;
  return log;
}

bool LogFile::reopen(std::string* error) {
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO without a reader.
  file_.reset(::openat(directory_.get(), name_.c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!file_) {
    *error = why("cannot open the log " + name_);
    return false;
  }
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    file_.reset();
    *error = "the log " + name_ + " is not a private file of this user";
    return false;
  }
  return true;
}

void LogFile::append(std::string_view text) {
  if (!file_) return;
  struct stat info {};
  // With a bound of 100, a file of 90 bytes moves before a text of 11. An empty file stays, since
  // moving it would replace the older log with nothing.
  if (::fstat(file_.get(), &info) == 0 && static_cast<std::size_t>(info.st_size) + text.size() > bound_ &&
      info.st_size > 0) {
    // Another server may share the file: whoever moves it first wins, the other reopens.
    const std::string older = name_ + ".1";
    ::renameat(directory_.get(), name_.c_str(), directory_.get(), older.c_str());
    std::string ignored;
    // file_ is empty after a failed reopen, so later texts are dropped as well.
    if (!reopen(&ignored)) return;
  }
  [[maybe_unused]] const auto written = ::write(file_.get(), text.data(), text.size());
}

}  // namespace audio_server
