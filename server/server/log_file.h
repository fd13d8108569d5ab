#pragma once
// An append-only log that stays small: past its bound it moves to "<name>.1"
// (replacing the one before) and starts again. Opened only where it cannot be
// led elsewhere: the directory is ours and private, the file ours and regular,
// no symbolic link on the way. Missing directories are made 0700.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "posix/unique_fd.h"

namespace audio_server {

inline constexpr std::size_t kLogFileBound = std::size_t{1} << 20;

class LogFile {
 public:
  // Null with *error when the path may not be used.
  static std::optional<LogFile> open(const std::string& path, std::size_t bound, std::string* error);

  // Appends whole lines; a write that fails is dropped (a log never stops its writer).
  void append(std::string_view text);

 private:
  LogFile(posix::UniqueFd directory, std::string name, std::size_t bound)
      : directory_(std::move(directory)), name_(std::move(name)), bound_(bound) {}
  bool reopen(std::string* error);

  posix::UniqueFd directory_;
  std::string name_;
  std::size_t bound_;
  posix::UniqueFd file_;
};

}  // namespace audio_server
