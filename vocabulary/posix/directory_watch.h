#pragma once
// Readable when an entry of a directory is made, removed or renamed, or the
// directory itself is removed or moved: what changes where a path leads.

#include <string>

#include "posix/unique_fd.h"

namespace posix {

class DirectoryWatch {
 public:
  // Watches nothing (fd() -1) when the directory cannot be watched.
  explicit DirectoryWatch(const std::string& directory);

  int fd() const { return inotify_.get(); }
  // Takes what is pending, so that the descriptor waits again.
  void drain();

 private:
  UniqueFd inotify_;
};

}  // namespace posix
