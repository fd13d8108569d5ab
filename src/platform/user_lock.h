#pragma once
// Advisory locks shared by every process of this user, for runs that must not
// interleave their changes to the same outside objects. A lock is an empty
// file in a per-user directory, $XDG_RUNTIME_DIR/tavrin-audio-helper/ or else
// /tmp/tavrin-audio-helper-<uid>/ (0700, a real directory owned by us); the
// files stay there, empty, and are the only files the helper leaves.

#include <chrono>
#include <optional>
#include <string>

#include "posix/unique_fd.h"

namespace platform {

class UserLock {
 public:
  // Waits until the lock `name` (a plain file name) is ours, or at most
  // `patience` when one is given. Holds nothing when the per-user directory
  // is not safe to use or the patience ran out: the caller goes on unlocked,
  // as it would without this lock at all.
  explicit UserLock(const std::string& name,
                    std::optional<std::chrono::milliseconds> patience = std::nullopt);
  ~UserLock();
  UserLock(const UserLock&) = delete;
  UserLock& operator=(const UserLock&) = delete;

  bool held() const { return fd_.valid(); }

 private:
  posix::UniqueFd fd_;
};

}  // namespace platform
