/*
 * Chooses where a per-user directory goes, then makes or opens it and checks it. The path is only
 * computed from the variables and the effective uid; nothing on disk is touched until the opening
 * step. That step checks the opened descriptor rather than the path, so the directory checked is
 * the one returned.
 */
#include "posix/per_user_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace posix {

std::optional<std::string> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

namespace {

bool usable(const std::optional<std::string>& path) { return path && !path->empty() && (*path)[0] == '/'; }

}  // namespace

PlaceVariables PlaceVariables::current() {
  return {absoluteVariable("XDG_RUNTIME_DIR"), absoluteVariable("TMPDIR")};
}

std::string perUserDirectoryPath(const std::string& name, const PlaceVariables& variables) {
  if (usable(variables.runtimeDirectory)) return *variables.runtimeDirectory + "/" + name;
  // With "/var/tmp//", name "x" and uid 1000 the result is "/var/tmp/x-1000"; a base of "/" keeps
  // its one slash.
  std::string base = usable(variables.tmpDirectory) ? *variables.tmpDirectory : std::string("/tmp");
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base != "/") base += '/';
  return base + name + "-" + std::to_string(::geteuid());
}

UniqueFd openPrivateDirectory(const std::string& path, std::string* error) {
  const auto fail = [&](const std::string& why) {
    *error = why;
    return UniqueFd();
  };
  // An existing entry is accepted for now, whatever it is; the open and fstat below decide whether
  // it will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(path + ": " + std::strerror(errno));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // ELOOP or ENOTDIR: a link or something else stands where the directory should be.
    if (errno == ELOOP || errno == ENOTDIR) return fail(path + " is not a directory of this user");
    return fail(path + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(path + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(path + " is not a directory of this user");
  }
  // Mode 0755 has group and other bits set, so it is tightened to 0700; 0700 itself is left alone.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return fail(path + " is open to other users");
  return fd;
}

}  // namespace posix
