/*
 * Opens one audio stream to the simulated audio server on a connection of its own and passes
 * render requests and audio over it. open() must succeed first: the grant it decodes supplies the
 * stream id and channel count that send() stamps and sizes its frames with. The two readers take
 * stream frames from the same channel, each keeping only the kind it can decode.
 */
#include "platform/sim_stream.h"

#include "platform/audio_codes.h"
#include "platform/sim_connection.h"
#include "sim/protocol/unix_socket.h"

namespace platform {

std::unique_ptr<SimStream> SimStream::open(sim::wire::StreamKind kind, AudioObjectID device, OSStatus* status) {
  *status = kAudioHardwareNotRunningError;
  const auto socket = SimConnection::shared().serverSocket();
  // Until a response arrives, each failure returns null with *status still
  // kAudioHardwareNotRunningError from above.
  if (!socket) return nullptr;
  const int fd = sim::wire::connectOwnServer(*socket);
  if (fd < 0) return nullptr;
  auto channel = std::make_unique<sim::wire::Channel>(fd);
  sim::wire::Request request;
  request.call = sim::wire::Call::startStream;
  request.object = device;
  request.data = std::string(1, static_cast<char>(kind));
  std::vector<sim::wire::Notification> notices;
  const auto response = channel->call(request, notices);
  if (!response) return nullptr;
  *status = response->status;
  const auto grant = response->status == 0 ? sim::wire::decodeGrant(response->data) : std::nullopt;
  if (!grant) {
    // The server reported success but its grant did not decode; a null stream must not come with
    // status 0.
    if (*status == 0) *status = kAudioHardwareUnspecifiedError;
    return nullptr;
  }
  return std::unique_ptr<SimStream>(new SimStream(std::move(channel), *grant));
}

std::optional<sim::wire::RenderRequest> SimStream::nextRequest() {
  std::vector<sim::wire::Notification> notices;
  while (auto body = channel_->nextStreamFrame(true, notices)) {
    // A body that does not decode is skipped; nullopt means the channel gave no further frame.
    if (auto request = sim::wire::decodeRender(*body)) return request;
  }
  return std::nullopt;
}

bool SimStream::send(const sim::wire::RenderRequest& request, const float* samples) {
  outgoing_.clear();
  // `samples` must hold frames * channels floats: 512 frames of 2 channels are 1024.
  sim::wire::encodeAudio(grant_.stream, request.sampleTime, samples,
                         static_cast<std::size_t>(request.frames) * grant_.channels, outgoing_);
  return sim::wire::sendAll(channel_->fd(), outgoing_);
}

std::optional<sim::wire::AudioFrame> SimStream::nextAudio() {
  std::vector<sim::wire::Notification> notices;
  while (auto body = channel_->nextStreamFrame(true, notices)) {
    if (auto frame = sim::wire::decodeAudio(*body)) return frame;
  }
  return std::nullopt;
}

}  // namespace platform
