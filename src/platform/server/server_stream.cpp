/*
 * Opens an audio stream on a socket of its own and moves its audio until the server ends it, the
 * socket fails or interrupt is called. Descriptors sent with the answer to open select the shared
 * path, where nextShared waits on both the block's wakeups and the socket; without them,
 * nextRequest and send carry requests and samples over the socket. Both request paths first call
 * takeOver and then read into input_ directly, while nextAudio keeps reading through the channel.
 * The atomics endStatus_ and interrupted_ tell all of them when to stop.
 */
#include "platform/server/server_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "hal/audio_codes.h"
#include "platform/server/server_connection.h"
#include "server/protocol/unix_socket.h"

namespace platform {

using namespace hal;  // NOLINT(google-build-using-namespace)

std::unique_ptr<ServerStream> ServerStream::open(audio_server::StreamKind kind, AudioObjectID device,
                                                 OSStatus* status, ServerConnection& connection) {
  *status = kAudioHardwareNotRunningError;
  // The status set above stands for each return before the server has answered.
  const auto socket = connection.serverSocket();
  if (!socket) return nullptr;
  const int fd = audio_server::wire::connectOwnServer(*socket, kServerWait);
  if (fd < 0) return nullptr;
  auto channel = std::make_unique<audio_server::wire::Channel>(fd);
  channel->limitCalls(kServerWait);
  audio_server::wire::Request request;
  request.call = audio_server::wire::Call::startStream;
  request.object = device;
  request.data = audio_server::wire::encodeStreamKind(kind, kind == audio_server::StreamKind::play);
  std::vector<audio_server::wire::Notification> notices;
  const auto response = channel->call(request, notices);
  if (!response) return nullptr;
  *status = response->status;
  const auto grant = response->status == 0 ? audio_server::wire::decodeGrant(response->data) : std::nullopt;
  if (!grant) {
    // A zero status beside a null stream would read as success, so a grant that does not decode
    // becomes an error.
    if (*status == 0) *status = kAudioHardwareUnspecifiedError;
    return nullptr;
  }
  // A server without a block for it sends none: the socket carries the audio.
  auto descriptors = channel->takeDescriptors();
  std::unique_ptr<audio_server::wire::SharedPeriods> shared;
  if (!descriptors.empty()) {
    // Any other number of descriptors leaves shared null and fails the open; it does not fall back
    // to the socket.
    if (descriptors.size() == 2) {
      shared = audio_server::wire::SharedPeriods::adopt(std::move(descriptors[0]), std::move(descriptors[1]));
    }
    if (!shared || shared->channels() != grant->channels) {
      *status = kAudioHardwareUnspecifiedError;
      return nullptr;
    }
  }
  return std::unique_ptr<ServerStream>(new ServerStream(std::move(channel), *grant, std::move(shared)));
}

ServerStream::ServerStream(std::unique_ptr<audio_server::wire::Channel> channel,
                           const audio_server::wire::StreamGrant& grant,
                           std::unique_ptr<audio_server::wire::SharedPeriods> shared)
    : channel_(std::move(channel)), grant_(grant), input_(new char[kInputSize]), shared_(std::move(shared)) {
  if (shared_) {
    writer_.emplace(*shared_);
  } else {
    // Room for one period, so that send need not grow the string for it: 512 frames of 2 channels
    // reserve 64 + 512 * 2 * 4 = 4160 bytes.
    outgoing_.reserve(64 + static_cast<std::size_t>(grant.periodFrames) * grant.channels * sizeof(float));
  }
}

// Moves what the channel had already read into input_, once. More than input_ can hold is refused,
// since cutting it would break the framing.
bool ServerStream::takeOver() {
  if (takenOver_) return true;
  takenOver_ = true;
  const std::string early = channel_->release();
  if (early.size() > kInputSize) return false;
  std::memcpy(input_.get(), early.data(), early.size());
  inputUsed_ = early.size();
  return true;
}

std::optional<audio_server::wire::PeriodTicket> ServerStream::nextShared() {
  if (!takeOver()) return std::nullopt;
  pollfd ready[2] = {{shared_->wakeupFd(), POLLIN, 0}, {channel_->fd(), POLLIN, 0}};
  // What came with the answer to open may already end the stream.
  bool hear = inputUsed_ > 0;
  for (;;) {
    if (hear && !hearSocket()) return std::nullopt;
    if (endStatus() != 0 || interrupted_.load(std::memory_order_acquire)) return std::nullopt;
    // Drained before the look, so a request published after it still wakes the poll.
    writer_->drainWakeups();
    if (auto request = writer_->pending()) return request;
    // No timeout is needed: a wakeup, socket input or the shutdown in interrupt ends the wait.
    // After EINTR hear is false, so revents is not relied on.
    const int n = ::poll(ready, 2, -1);
    if (n < 0 && errno != EINTR) {
      lost();
      return std::nullopt;
    }
    hear = n > 0 && ready[1].revents != 0;
  }
}

bool ServerStream::hearSocket() {
  // With a full buffer recv would be given length 0 and return 0, which would be taken for a
  // hang-up.
  if (inputUsed_ < kInputSize) {
    const ssize_t n = ::recv(channel_->fd(), input_.get() + inputUsed_, kInputSize - inputUsed_, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      lost();
      return false;
    }
    if (n > 0) inputUsed_ += static_cast<std::size_t>(n);
  }
  // Nothing but the stream's end is meant for a shared player; the rest is passed over.
  while (inputUsed_ >= 4) {
    const std::uint32_t length = audio_server::wire::bodyLength(std::string_view(input_.get(), 4));
    // Such a body could never fit in input_ behind its 4-byte length, so waiting for the rest
    // would never end.
    if (length > kInputSize - 4) {
      lost();
      return false;
    }
    if (inputUsed_ < 4 + length) break;
    // The body is a view into input_, so it is examined before the memmove overwrites it. With 30
    // bytes held and a length of 20, 24 are consumed and 6 move to the front.
    const bool over = ended(std::string_view(input_.get() + 4, length));
    inputUsed_ -= 4 + length;
    std::memmove(input_.get(), input_.get() + 4 + length, inputUsed_);
    if (over) return false;
  }
  return true;
}

bool ServerStream::ended(std::string_view body) {
  if (audio_server::wire::frameType(body) != audio_server::wire::FrameType::streamEnd) return false;
  const auto end = audio_server::wire::decodeStreamEnd(body);
  // An end frame that does not decode still ends the stream, with an error in place of its status.
  endStatus_.store(end ? end->status : kAudioHardwareUnspecifiedError, std::memory_order_release);
  return true;
}

void ServerStream::lost() {
  OSStatus none = 0;
  if (!interrupted_.load(std::memory_order_acquire)) {
    // Replaces only 0, so a status the server gave earlier is kept. After interrupt nothing is
    // recorded, because the hang-up is then our own doing.
    endStatus_.compare_exchange_strong(none, kAudioHardwareNotRunningError, std::memory_order_acq_rel);
  }
}

void ServerStream::interrupt() {
  // Set before the shutdown, so that a reader woken by it finds the flag and lost records no
  // error.
  interrupted_.store(true, std::memory_order_release);
  // Wakes a recv blocked on the socket, and makes every later one return at once.
  ::shutdown(channel_->fd(), SHUT_RDWR);
}

std::optional<audio_server::wire::RenderRequest> ServerStream::nextRequest() {
  if (endStatus() != 0 || interrupted_.load(std::memory_order_acquire)) return std::nullopt;
  // Requests that arrived with the answer to open come first.
  if (!takeOver()) return std::nullopt;
  for (;;) {
    while (inputUsed_ >= 4) {
      const std::uint32_t length = audio_server::wire::bodyLength(std::string_view(input_.get(), 4));
      if (length > kInputSize - 4) return std::nullopt;  // nothing a player is sent is that large
      if (inputUsed_ < 4 + length) break;
      const std::string_view body(input_.get() + 4, length);
      const auto request = audio_server::wire::decodeRender(body);
      // Frames that are neither a request nor the stream's end are dropped, and the loop goes on.
      const bool over = !request && ended(body);
      inputUsed_ -= 4 + length;
      std::memmove(input_.get(), input_.get() + 4 + length, inputUsed_);
      if (over) return std::nullopt;
      if (request) return request;
    }
    // There is room left here: the loop above stops with less than one whole frame, and a frame
    // that passes the length check fits in input_.
    const ssize_t n = ::recv(channel_->fd(), input_.get() + inputUsed_, kInputSize - inputUsed_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lost();
      return std::nullopt;
    }
    inputUsed_ += static_cast<std::size_t>(n);
  }
}

bool ServerStream::send(const audio_server::wire::RenderRequest& request, const float* samples) {
  outgoing_.clear();
  // Samples are counted across channels: 256 frames of 2 channels read 512 floats from the
  // caller's buffer. The request's own sampleTime goes back with them.
  audio_server::wire::encodeAudio(grant_.stream, request.sampleTime, samples,
                                  static_cast<std::size_t>(request.frames) * grant_.channels, outgoing_);
  return audio_server::wire::sendAll(channel_->fd(), outgoing_);
}

std::optional<audio_server::wire::AudioFrame> ServerStream::nextAudio() {
  if (endStatus() != 0 || interrupted_.load(std::memory_order_acquire)) return std::nullopt;
  std::vector<audio_server::wire::Notification> notices;
  // Notices gathered here are discarded. Frames that are neither audio nor the end are skipped,
  // and the loop stops when the channel yields no more.
  while (auto body = channel_->nextStreamFrame(true, notices)) {
    if (auto frame = audio_server::wire::decodeAudio(*body)) return frame;
    if (ended(*body)) return std::nullopt;
  }
  lost();
  return std::nullopt;
}

}  // namespace platform
