#pragma once
#ifndef TAVRIN_SIM_BACKEND_INTERNALS
#error "a header of the sim backend, private to src/platform/sim/ and its tests"
#endif
// An audio stream on a device of the simulated audio system, on a connection
// of its own: a player answers the server's render requests with audio, a
// recorder receives audio frames, one device period (10 ms) at a time. The
// calls block; a render loop runs them on its own thread. Once open, a
// player's nextRequest and send allocate nothing.

#include <memory>
#include <optional>
#include <string>

#include "hal/audio_types.h"
#include "platform/sim/sim_connection.h"
#include "sim/protocol/channel.h"

namespace platform {

using namespace hal;  // NOLINT(google-build-using-namespace)

class SimStream {
 public:
  // device 0 plays to the default output device. Status 'stop' when no
  // audio system answers; the server's status otherwise. The stream goes to
  // the server of the connection given (the process's own by default).
  static std::unique_ptr<SimStream> open(sim::wire::StreamKind kind, AudioObjectID device, OSStatus* status,
                                         SimConnection& connection = SimConnection::shared());

  const sim::wire::StreamGrant& format() const { return grant_; }

  // Player: the next period the server asks for; nullopt when the server is gone.
  std::optional<sim::wire::RenderRequest> nextRequest();
  // Player: interleaved samples for the request's frames.
  bool send(const sim::wire::RenderRequest& request, const float* samples);
  // Recorder: the next period of audio; nullopt when the server is gone.
  std::optional<sim::wire::AudioFrame> nextAudio();

 private:
  static constexpr std::size_t kInputSize = std::size_t{64} * 1024;

  SimStream(std::unique_ptr<sim::wire::Channel> channel, const sim::wire::StreamGrant& grant);

  std::unique_ptr<sim::wire::Channel> channel_;
  sim::wire::StreamGrant grant_;
  // A player reads its requests here, without the channel's allocations.
  std::unique_ptr<char[]> input_;
  std::size_t inputUsed_ = 0;
  bool takenOver_ = false;
  std::string outgoing_;  // reserved for one period
};

}  // namespace platform
