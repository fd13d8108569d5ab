#pragma once
#ifndef TAVRIN_SERVER_BACKEND_INTERNALS
#error "a header of the server backend, private to src/platform/server/ and its tests"
#endif
// An audio stream on a device of the simulated audio system, on a connection
// of its own: a player answers the server's render requests with audio, a
// recorder receives audio frames, one device period (10 ms) at a time. A
// player whose server passes a shared block with the answer (see
// shared_periods.h) takes its requests from the block instead: one wake-up
// per graph cycle, the frames rendered straight into the block. The calls
// block; a render loop runs them on its own thread. Once open, a player's
// calls allocate nothing. The server ends a stream
// whose device goes away, dies or changes format; interrupt() lets another
// thread end the wait.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "hal/audio_types.h"
#include "platform/server/server_connection.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/channel.h"
#include "server/protocol/shared_periods.h"

namespace platform {

using namespace hal;  // NOLINT(google-build-using-namespace)

class ServerStream {
 public:
  // device 0 plays to the default output device. Status 'stop' when no
  // audio system answers; the server's status otherwise. The stream goes to
  // the server of the connection given (the process's own by default).
  static std::unique_ptr<ServerStream> open(audio_server::StreamKind kind, AudioObjectID device,
                                            OSStatus* status,
                                            ServerConnection& connection = ServerConnection::shared());

  const audio_server::wire::StreamGrant& format() const { return grant_; }

  // Player: whether its requests come through a shared block (nextShared)
  // or the socket (nextRequest and send).
  bool shared() const { return writer_.has_value(); }
  // Frames one request can ask for at most.
  std::uint32_t maxFrames() const { return shared_ ? shared_->slotFrames() : grant_.periodFrames; }
  // Shared player: the next request, waiting for it; nullopt as for nextRequest.
  std::optional<audio_server::wire::PeriodTicket> nextShared();
  // Where its frames go, interleaved, and the call that hands them over.
  float* slot(audio_server::wire::PeriodTicket request) const { return writer_->slot(request); }
  void publish(audio_server::wire::PeriodTicket answer) { writer_->publish(answer); }

  // Player: the next period the server asks for; nullopt once the stream has
  // ended (endStatus says why) or was interrupted.
  std::optional<audio_server::wire::RenderRequest> nextRequest();
  // Player: interleaved samples for the request's frames.
  bool send(const audio_server::wire::RenderRequest& request, const float* samples);
  // Recorder: the next period of audio; nullopt as for nextRequest.
  std::optional<audio_server::wire::AudioFrame> nextAudio();

  // Any thread: a nextRequest or nextAudio waiting now or later returns
  // nullopt. The stream is over; close it by destroying it.
  void interrupt();
  // Why the stream ended: kAudioHardwareBadDeviceError (the device is gone or
  // dead) or kAudioFormatUnsupportedDataFormatError (its rate or layout
  // changed) as the server said, kAudioHardwareNotRunningError when the server
  // went away; 0 while it runs or after interrupt(). Any thread.
  OSStatus endStatus() const { return endStatus_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t kInputSize = std::size_t{64} * 1024;

  ServerStream(std::unique_ptr<audio_server::wire::Channel> channel,
               const audio_server::wire::StreamGrant& grant,
               std::unique_ptr<audio_server::wire::SharedPeriods> shared);
  // Reading a frame body that is not the wanted kind: true when it ended the stream.
  bool ended(std::string_view body);
  void lost();
  // The bytes that came with the answer to open, into input_; false when too many.
  bool takeOver();
  // A shared player's socket is readable: false once the stream is over.
  bool hearSocket();

  std::unique_ptr<audio_server::wire::Channel> channel_;
  audio_server::wire::StreamGrant grant_;
  // A player reads its requests here, without the channel's allocations.
  std::unique_ptr<char[]> input_;
  std::size_t inputUsed_ = 0;
  bool takenOver_ = false;
  std::string outgoing_;  // reserved for one period
  std::atomic<bool> interrupted_{false};
  std::atomic<OSStatus> endStatus_{0};
  std::unique_ptr<audio_server::wire::SharedPeriods> shared_;
  std::optional<audio_server::wire::PeriodWriter> writer_;
};

}  // namespace platform
