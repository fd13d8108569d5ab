/*
 * Turns changes to one directory into a descriptor that a caller can poll, and empties it on
 * request.
 */
#include "posix/directory_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>

namespace posix {

DirectoryWatch::DirectoryWatch(const std::string& directory)
    : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (!inotify_) return;
  constexpr std::uint32_t kChanges =
      IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(inotify_.get(), directory.c_str(), kChanges) < 0) inotify_.reset();
}

void DirectoryWatch::drain() {
  if (!inotify_) return;
  alignas(inotify_event) char events[4096];
  // The descriptor is non-blocking, so read fails once the queue is empty and ends the loop.
  while (::read(inotify_.get(), events, sizeof events) > 0) {
  }
}

}  // namespace posix
