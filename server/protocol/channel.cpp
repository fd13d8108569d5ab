/*
 * Runs synchronous calls over a socket that also carries notifications and stream traffic. Bytes
 * flow from readSome into reader_, and takeFrames sorts the complete frames: notifications go to
 * the caller's list, stream frames to streamFrames_, and a response to the call waiting for its
 * seq. Once broken_ is set it stays set, and new calls fail at once, though stream frames already
 * received can still be fetched. The members are used without locking, so concurrent use needs a
 * lock outside.
 */
#include "server/protocol/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "server/protocol/unix_socket.h"

namespace audio_server::wire {

std::optional<Response> Channel::call(Request request, std::vector<Notification>& notices) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The limit becomes one fixed point in time, so sending and all the reads share it; a trickle of
  // notifications cannot extend the call.
  if (limit_.count() > 0) deadline = std::chrono::steady_clock::now() + limit_;
  return callBefore(std::move(request), deadline, notices);
}

std::optional<Response> Channel::callBefore(Request request,
                                            std::optional<std::chrono::steady_clock::time_point> deadline,
                                            std::vector<Notification>& notices) {
  if (broken_) return std::nullopt;
  // Numbering starts at 1 because takeFrames takes 0 to mean that no response is wanted.
  request.seq = nextSeq_++;
  std::string frame;
  encode(request, frame);
  // A failed send may have left part of a frame on the socket, after which the peer could not find
  // the next frame's start, so the channel is given up. errno is read before any other call can
  // change it.
  if (!(deadline ? sendAllBefore(fd_.get(), frame, *deadline) : sendAll(fd_.get(), frame))) {
    broken_ = true;
    timedOut_ = errno == ETIMEDOUT;
    return std::nullopt;
  }
  for (;;) {
    if (auto response = takeFrames(request.seq, notices)) {
      // Notifications read along with the answer would otherwise wait for
      // bytes that have already left the socket.
      takeFrames(0, notices);
      return response;
    }
    // takeFrames may just have found a malformed frame and set broken_; waiting for more bytes
    // would then be pointless.
    const ReadResult result = broken_ ? ReadResult::closed : readSome(true, deadline);
    if (result != ReadResult::data) {
      broken_ = true;
      timedOut_ = result == ReadResult::late;
      return std::nullopt;
    }
  }
}

void Channel::drain(std::vector<Notification>& notices) {
  while (!broken_) {
    const ReadResult result = readSome(false);
    if (result == ReadResult::closed) broken_ = true;
    if (result != ReadResult::data) break;
  }
  // Runs even after the peer closed, so notifications that arrived before the end of the stream
  // are still delivered.
  takeFrames(0, notices);
}

std::optional<std::string> Channel::nextStreamFrame(bool wait, std::vector<Notification>& notices) {
  for (;;) {
    takeFrames(0, notices);
    // The queue is looked at before broken_, so frames received ahead of a hangup are handed out
    // before nullopt is.
    if (!streamFrames_.empty()) {
      std::string body = std::move(streamFrames_.front());
      streamFrames_.pop_front();
      return body;
    }
    if (broken_) return std::nullopt;
    const ReadResult result = readSome(wait);
    if (result == ReadResult::closed) broken_ = true;
    if (result == ReadResult::again) return std::nullopt;
  }
}

std::string Channel::release() {
  std::string bytes;
  // Queued frames were received before the reader's leftover bytes, so they go first. Each gets
  // its 4-byte length back: a 5-byte body becomes 9 bytes.
  for (const auto& body : streamFrames_) {
    const auto length = static_cast<std::uint32_t>(body.size());
    bytes.append(reinterpret_cast<const char*>(&length), 4).append(body);
  }
  streamFrames_.clear();
  bytes.append(reader_.unconsumed());
  // A fresh reader ensures that the bytes handed over are not parsed here a second time.
  reader_ = FrameReader();
  return bytes;
}

posix::UniqueFd Channel::retire() {
  broken_ = true;
  // Needs no descriptor of its own, so it works at the descriptor limit.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  return std::move(fd_);
}

Channel::ReadResult Channel::readSome(bool wait,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  char buffer[65536];
  for (;;) {
    // Only a wait with a deadline needs poll; otherwise the receive itself blocks or returns at
    // once. After an interrupted poll the remaining time is worked out again from the fixed
    // deadline, so signals do not lengthen the wait.
    if (wait && deadline) {
      pollfd ready{fd_.get(), POLLIN, 0};
      const int n = ::poll(&ready, 1, millisecondsUntil(*deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return ReadResult::late;
    }
    const ssize_t n = receiveWithDescriptors(fd_.get(), buffer, sizeof buffer, wait ? 0 : MSG_DONTWAIT, descriptors_);
    if (n > 0) {
      reader_.append(buffer, static_cast<std::size_t>(n));
      return ReadResult::data;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::again;
    // Reached at end of stream (n is 0) and on other socket errors alike.
    return ReadResult::closed;
  }
}

// Stops at the matching response and leaves later frames in the reader, which is why callBefore
// calls it again with 0. With 0, responses are dropped.
std::optional<Response> Channel::takeFrames(std::uint32_t seq, std::vector<Notification>& notices) {
  while (auto body = reader_.next()) {
    const auto type = frameType(*body);
    if (type == FrameType::notification) {
      if (auto n = decodeNotification(*body)) notices.push_back(*n);
      continue;
    }
    if (type == FrameType::response) {
      auto response = decodeResponse(*body);
      if (response && seq != 0 && response->seq == seq) return response;
      continue;  // a late answer to a call given up on
    }
    if (type == FrameType::audio || type == FrameType::render || type == FrameType::streamEnd) {
      streamFrames_.emplace_back(*body);
      continue;
    }
    // An unknown frame type means the two ends no longer agree on the protocol, so the channel is
    // broken and the frame is not skipped.
    broken_ = true;
    return std::nullopt;
  }
  if (reader_.bad()) broken_ = true;
  return std::nullopt;
}

}  // namespace audio_server::wire
