#pragma once
// The client end of a connection: synchronous calls, with notifications that
// arrive meanwhile handed back to the caller in order.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "posix/unique_fd.h"
#include "server/protocol/frame_reader.h"
#include "server/protocol/wire.h"

namespace audio_server::wire {

class Channel {
 public:
  // Takes the connection over.
  explicit Channel(int fd) : fd_(fd) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int fd() const { return fd_.get(); }
  bool broken() const { return broken_; }
  // The channel broke because a call ran out of time, not because the peer hung up.
  bool timedOut() const { return timedOut_; }

  // From now on a call that has not been answered within the limit gives up
  // and leaves the channel broken (a late answer could not be told from the
  // next call's). Zero: calls wait as long as it takes.
  void limitCalls(std::chrono::milliseconds limit) { limit_ = limit; }

  // Sends the request (its seq is assigned here) and waits for its response.
  // Notifications read on the way are appended to notices. nullopt when the
  // connection is broken.
  std::optional<Response> call(Request request, std::vector<Notification>& notices);
  // call with its own bound: given up on (the channel broken, timedOut) at
  // the deadline; no deadline waits as long as it takes.
  std::optional<Response> callBefore(Request request, std::optional<std::chrono::steady_clock::time_point> deadline,
                                     std::vector<Notification>& notices);

  // Reads what is there without waiting; marks the channel broken at end of stream.
  void drain(std::vector<Notification>& notices);

  // The next audio, render or streamEnd frame body (a stream's traffic), waiting when
  // asked to; nullopt when none is there or the connection is broken.
  std::optional<std::string> nextStreamFrame(bool wait, std::vector<Notification>& notices);

  // Everything received and not yet taken, as frames again, for a reader that
  // takes the connection over; the channel keeps nothing of it.
  std::string release();

  // Descriptors the server sent with what was read (a stream's shared
  // audio block), in order; the channel keeps none of them.
  std::vector<posix::UniqueFd> takeDescriptors() { return std::exchange(descriptors_, {}); }

  // Detaches the descriptor from the peer and hands its number over, still
  // taken, so that a poller of it never sees an unrelated file; the channel
  // is left broken, without a descriptor.
  posix::UniqueFd retire();

 private:
  enum class ReadResult { data, again, closed, late };
  // One read into the frame reader; a wait ends at the deadline (late).
  ReadResult readSome(bool wait, std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // Frames already buffered; returns the response with this seq when seen.
  std::optional<Response> takeFrames(std::uint32_t seq, std::vector<Notification>& notices);

  posix::UniqueFd fd_;
  std::vector<posix::UniqueFd> descriptors_;
  FrameReader reader_;
  std::deque<std::string> streamFrames_;
  std::uint32_t nextSeq_ = 1;
  bool broken_ = false;
  bool timedOut_ = false;
  std::chrono::milliseconds limit_{0};
};

}  // namespace audio_server::wire
