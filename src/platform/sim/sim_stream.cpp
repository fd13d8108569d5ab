/*
 * Opens a playing or recording stream on its own connection and moves its audio in frames of a
 * 4-byte length and a body. A player alternates nextRequest() and send(), while a recorder loops
 * on nextAudio(). Both readers stop for good once an end status is stored or interrupt() was
 * called; ended() stores the server's reason and lost() covers a connection that broke without
 * one.
 */
#include "platform/sim/sim_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "hal/audio_codes.h"
#include "platform/sim/sim_connection.h"
#include "sim/protocol/unix_socket.h"

namespace platform {

using namespace hal;  // NOLINT(google-build-using-namespace)

std::unique_ptr<SimStream> SimStream::open(sim::StreamKind kind, AudioObjectID device, OSStatus* status,
                                           SimConnection& connection) {
  *status = kAudioHardwareNotRunningError;
  // This can start the server; only its socket path is used, since the stream connects separately.
  const auto socket = connection.serverSocket();
  if (!socket) return nullptr;
  const int fd = sim::wire::connectOwnServer(*socket);
  if (fd < 0) return nullptr;
  auto channel = std::make_unique<sim::wire::Channel>(fd);
  sim::wire::Request request;
  request.call = sim::wire::Call::startStream;
  request.object = device;
  request.data = sim::wire::encodeStreamKind(kind);
  std::vector<sim::wire::Notification> notices;
  const auto response = channel->call(request, notices);
  if (!response) return nullptr;
  *status = response->status;
  const auto grant = response->status == 0 ? sim::wire::decodeGrant(response->data) : std::nullopt;
  if (!grant) {
    // The caller must not see a null stream with status 0, so an unreadable grant gets an error of
    // its own.
    if (*status == 0) *status = kAudioHardwareUnspecifiedError;
    return nullptr;
  }
  return std::unique_ptr<SimStream>(new SimStream(std::move(channel), *grant));
}

SimStream::SimStream(std::unique_ptr<sim::wire::Channel> channel, const sim::wire::StreamGrant& grant)
    : channel_(std::move(channel)), grant_(grant), input_(new char[kInputSize]) {
  // Room for one period keeps send() from allocating: 480 frames of 2 channels take 3840 bytes,
  // plus 64 makes 3904.
  outgoing_.reserve(64 + static_cast<std::size_t>(grant.periodFrames) * grant.channels * sizeof(float));
}

bool SimStream::ended(std::string_view body) {
  if (sim::wire::frameType(body) != sim::wire::FrameType::streamEnd) return false;
  const auto end = sim::wire::decodeStreamEnd(body);
  endStatus_.store(end ? end->status : kAudioHardwareUnspecifiedError, std::memory_order_release);
  return true;
}

void SimStream::lost() {
  OSStatus none = 0;
  if (!interrupted_.load(std::memory_order_acquire)) {
    // Stored only if the status is still 0, so a reason the server already gave is not
    // overwritten.
    endStatus_.compare_exchange_strong(none, kAudioHardwareNotRunningError, std::memory_order_acq_rel);
  }
}

void SimStream::interrupt() {
  // Set before the shutdown, so that the reader it wakes finds the flag in lost() and leaves the
  // status at 0.
  interrupted_.store(true, std::memory_order_release);
  // Wakes a recv blocked on the socket, and makes every later one return at once.
  ::shutdown(channel_->fd(), SHUT_RDWR);
}

std::optional<sim::wire::RenderRequest> SimStream::nextRequest() {
  if (endStatus() != 0 || interrupted_.load(std::memory_order_acquire)) return std::nullopt;
  if (!takenOver_) {
    // Requests that arrived with the answer to open.
    takenOver_ = true;
    const std::string early = channel_->release();
    if (early.size() > kInputSize) return std::nullopt;
    std::memcpy(input_.get(), early.data(), early.size());
    inputUsed_ = early.size();
  }
  for (;;) {
    while (inputUsed_ >= 4) {
      const std::uint32_t length = sim::wire::bodyLength(std::string_view(input_.get(), 4));
      // This limit also means a full buffer holds at least one whole frame, so recv below is never
      // called with no room left, which would return 0 and look like a closed connection.
      if (length > kInputSize - 4) return std::nullopt;  // nothing a player is sent is that large
      // The frame is still incomplete; keep the bytes and receive more.
      if (inputUsed_ < 4 + length) break;
      const std::string_view body(input_.get() + 4, length);
      const auto request = sim::wire::decodeRender(body);
      // Must come before the memmove, which overwrites the bytes body points to. A frame that is
      // neither a request nor an end is skipped.
      const bool over = !request && ended(body);
      // With 30 bytes held and a length of 20, 24 are consumed and the remaining 6 move to the
      // front as the start of the next frame.
      inputUsed_ -= 4 + length;
      std::memmove(input_.get(), input_.get() + 4 + length, inputUsed_);
      if (over) return std::nullopt;
      if (request) return request;
    }
    const ssize_t n = ::recv(channel_->fd(), input_.get() + inputUsed_, kInputSize - inputUsed_, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the connection was closed, by the server or by interrupt().
    if (n <= 0) {
      lost();
      return std::nullopt;
    }
    inputUsed_ += static_cast<std::size_t>(n);
  }
}

bool SimStream::send(const sim::wire::RenderRequest& request, const float* samples) {
  // Keeps the capacity reserved in the constructor.
  outgoing_.clear();
  sim::wire::encodeAudio(grant_.stream, request.sampleTime, samples,
                         static_cast<std::size_t>(request.frames) * grant_.channels, outgoing_);
  return sim::wire::sendAll(channel_->fd(), outgoing_);
}

std::optional<sim::wire::AudioFrame> SimStream::nextAudio() {
  if (endStatus() != 0 || interrupted_.load(std::memory_order_acquire)) return std::nullopt;
  std::vector<sim::wire::Notification> notices;
  while (auto body = channel_->nextStreamFrame(true, notices)) {
    // A body that is neither audio nor the stream's end is passed over, and the loop waits for the
    // next.
    if (auto frame = sim::wire::decodeAudio(*body)) return frame;
    if (ended(*body)) return std::nullopt;
  }
  lost();
  return std::nullopt;
}

}  // namespace platform
