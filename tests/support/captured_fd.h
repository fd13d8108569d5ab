#pragma once
// Sends a descriptor to a temporary file for the life of the object, so a
// test can see exactly the bytes written to it.

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "posix/unique_fd.h"

class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
    std::fflush(nullptr);
    saved_.reset(::dup(fd_));
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedFd() {
    restore();
    std::fclose(file_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Ends the capture and returns everything written.
  std::string text() {
    restore();
    std::string bytes;
    char buffer[4096];
    ::lseek(::fileno(file_), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(::fileno(file_), buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    return bytes;
  }

 private:
  void restore() {
    if (!saved_) return;
    ::dup2(saved_.get(), fd_);
    saved_.reset();
  }
  int fd_;
  std::FILE* file_;
  posix::UniqueFd saved_;
};
