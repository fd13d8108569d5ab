#pragma once
// Event lines that never wait for their reader. A host may stop reading yet
// keep the pipe open; a long-running command must still see its signals and
// clean up, so a line the descriptor cannot take at once is dropped. A line cut
// short is finished before any later line goes out (later lines are dropped
// meanwhile), so the reader only ever sees whole lines.

#include <mutex>
#include <string>
#include <string_view>

#include "posix/unique_fd.h"

namespace tavrin {

class EventLineWriter {
 public:
  enum class Outcome {
    written,  // the whole line is on the descriptor
    pending,  // part of it is; the rest goes out before the next line
    dropped,  // none of it will be written
  };

  // fd must keep naming the same file for the writer's life; it stays open
  // and blocking for everyone else who shares it.
  explicit EventLineWriter(int fd);
  EventLineWriter(const EventLineWriter&) = delete;
  EventLineWriter& operator=(const EventLineWriter&) = delete;

  // Any thread; never blocks on the reader.
  Outcome write(std::string_view line);

  // Waits up to timeoutMs for a cut-short line to go out; true when none is left.
  bool flush(int timeoutMs);

 private:
  enum class Kind {
    socket,       // send() with MSG_DONTWAIT, per call
    ownOpening,   // our own non-blocking opening of the same pipe or terminal
    pollFirst,    // nothing better: write only what poll() says fits
    neverBlocks,  // a regular file
  };

  // Bytes the descriptor took without waiting; -1 when the reader has gone.
  long writeNow(std::string_view bytes);
  int pollTarget() const { return kind_ == Kind::ownOpening ? ownFd_.get() : fd_; }

  const int fd_;
  posix::UniqueFd ownFd_;
  Kind kind_ = Kind::pollFirst;
  std::mutex mutex_;
  std::string pending_;  // the rest of a cut-short line
};

}  // namespace tavrin
