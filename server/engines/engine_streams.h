#pragma once
// Streams an engine realises in the audio system it drives, with the same
// ask/supply traffic the server's router makes on the simulated machine: a
// player is asked for periods by sample time and supplies them, a recorder is
// sent what its device captured, and a stream that cannot go on is ended
// with the router's statuses.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "server/engines/stream_format.h"
#include "server/model/machine.h"
#include "server/protocol/shared_periods.h"
#include "server/protocol/wire.h"

namespace audio_server {

// One message for a stream's client; a StreamEnd is the stream's last.
struct StreamTraffic {
  Owner owner = 0;
  std::variant<wire::RenderRequest, wire::AudioFrame, wire::StreamEnd> message;
};

class EngineStreams {
 public:
  virtual ~EngineStreams() = default;

  // device 0 plays to the default output device. A player whose client maps
  // a shared block (sharedAudio) is asked through one when the engine makes it.
  virtual OSStatus start(Owner owner, StreamKind kind, AudioObjectID device, pid_t pid, bool sharedAudio,
                         StreamID& id, StreamFormat& format) = 0;
  // The block a player's audio goes through, for its client; null: the socket carries it.
  virtual const wire::SharedPeriods* sharedPeriods(StreamID) const { return nullptr; }
  virtual void stop(StreamID id) = 0;
  virtual void removeOwner(Owner owner) = 0;
  virtual std::optional<Owner> ownerOf(StreamID id) const = 0;
  // A player's interleaved audio for the frames from sampleTime on.
  virtual void supply(StreamID id, std::uint64_t sampleTime, const float* samples, std::size_t count) = 0;
  // What waits for the clients since the last call, in order.
  virtual std::vector<StreamTraffic> take() = 0;
  // The processes streams were made for: their process objects stay until they end.
  virtual std::vector<pid_t> playerPIDs() const = 0;
  virtual void processEnded(pid_t pid) = 0;
};

}  // namespace audio_server
