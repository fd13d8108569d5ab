#pragma once
// Advisory locks shared by every process of this user, for runs that must not
// interleave their changes to the same outside objects. A lock is an empty
// file in the per-user directory "tavrin-audio-helper" (posix/per_user_directory.h:
// under $XDG_RUNTIME_DIR, else ${TMPDIR:-/tmp}/tavrin-audio-helper-<uid>, a real
// directory of ours closed to others); the files stay there, empty, and are
// the only files the helper leaves.

#include <chrono>
#include <optional>
#include <string>

#include "posix/unique_fd.h"

namespace platform {

class UserLock {
 public:
  enum class State {
    held,
    busy,      // another holder kept it past the wait
    unusable,  // no lock can be taken here: see problem()
  };

  // Waits until the lock `name` (a plain file name) is ours, or until
  // `until` when one is given.
  UserLock(const std::string& name, std::optional<std::chrono::steady_clock::time_point> until);
  ~UserLock();
  UserLock(const UserLock&) = delete;
  UserLock& operator=(const UserLock&) = delete;

  State state() const { return state_; }
  bool held() const { return state_ == State::held; }
  // For unusable: why, naming the directory or the call that failed.
  const std::string& problem() const { return problem_; }

 private:
  posix::UniqueFd fd_;
  State state_ = State::unusable;
  std::string problem_;
};

}  // namespace platform
