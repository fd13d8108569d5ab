#pragma once
// The client end of a connection: synchronous calls, with notifications that
// arrive meanwhile handed back to the caller in order.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "posix/unique_fd.h"
#include "sim/protocol/frame_reader.h"
#include "sim/protocol/wire.h"

namespace sim::wire {

class Channel {
 public:
  // Takes the connection over.
  explicit Channel(int fd) : fd_(fd) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int fd() const { return fd_.get(); }
  bool broken() const { return broken_; }

  // Sends the request (its seq is assigned here) and waits for its response.
  // Notifications read on the way are appended to notices. nullopt when the
  // connection is broken.
  std::optional<Response> call(Request request, std::vector<Notification>& notices);

  // Reads what is there without waiting; marks the channel broken at end of stream.
  void drain(std::vector<Notification>& notices);

  // The next audio, render or streamEnd frame body (a stream's traffic), waiting when
  // asked to; nullopt when none is there or the connection is broken.
  std::optional<std::string> nextStreamFrame(bool wait, std::vector<Notification>& notices);

  // Everything received and not yet taken, as frames again, for a reader that
  // takes the connection over; the channel keeps nothing of it.
  std::string release();

  // Keeps the descriptor number taken (so a stale poller of it never sees a
  // new connection) but detaches it from the peer.
  void retire();

 private:
  enum class ReadResult { data, again, closed };
  // One read into the frame reader.
  ReadResult readSome(bool wait);
  // Frames already buffered; returns the response with this seq when seen.
  std::optional<Response> takeFrames(std::uint32_t seq, std::vector<Notification>& notices);

  posix::UniqueFd fd_;
  FrameReader reader_;
  std::deque<std::string> streamFrames_;
  std::uint32_t nextSeq_ = 1;
  bool broken_ = false;
};

}  // namespace sim::wire
