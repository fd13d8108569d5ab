#pragma once
// Clients' streams as pw_streams of the server's connection. A player's audio
// waits in a queue by sample time; each time PipeWire takes a quantum, the
// player is asked for the frames up to one quantum beyond it (whole periods),
// so the queue never holds more than that: audio that comes after its frames
// played, or beyond what the queue keeps, is dropped. Nothing is asked while
// PipeWire takes nothing, so a stream that waits builds up no delay. What a
// player has not sent in time plays as silence; if it comes later it is
// dropped and counted late, as on the simulated machine.
// A player whose client maps a shared block is asked through it instead, on
// PipeWire's data thread, once per cycle for the next cycle's frames; what is
// not there in time plays as silence and is counted late.
// A stream ends, with the statuses of the simulated machine's router, when
// PipeWire lets go of it, its device dies or leaves, or the device's rate or
// layout changes; a stream on the default output follows the default and
// ends only when there is none or its rate changes.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "server/engines/engine_streams.h"
#include "server/engines/pipewire/pipewire_connection.h"
#include "server/engines/pipewire/pipewire_stream.h"
#include "server/engines/player_queue.h"
#include "server/model/machine.h"

namespace audio_server::pw {

class StreamBridge final : public EngineStreams {
 public:
  StreamBridge(const Library& library, Connection& connection, Machine& machine);
  ~StreamBridge() override;
  StreamBridge(const StreamBridge&) = delete;
  StreamBridge& operator=(const StreamBridge&) = delete;

  OSStatus start(Owner owner, StreamKind kind, AudioObjectID device, pid_t pid, bool sharedAudio, StreamID& id,
                 StreamFormat& format) override;
  const wire::SharedPeriods* sharedPeriods(StreamID id) const override;
  void stop(StreamID id) override;
  void removeOwner(Owner owner) override;
  std::optional<Owner> ownerOf(StreamID id) const override;
  void supply(StreamID id, std::uint64_t sampleTime, const float* samples, std::size_t count) override;
  std::vector<StreamTraffic> take() override;

  // After the model has followed PipeWire: ends the streams that cannot go on.
  void check();

  std::vector<pid_t> playerPIDs() const override;
  void processEnded(pid_t pid) override;
  // Called once a process streams were made for has ended.
  void onPlayerEnded(std::function<void()> ended) { playerEnded_ = std::move(ended); }

 private:
  struct Stream;

  OSStatus endReason(const Stream& stream) const;

  const Library& library_;
  Connection& connection_;
  Machine& machine_;
  std::map<StreamID, std::unique_ptr<Stream>> streams_;
  StreamID nextStream_ = 1;
  std::vector<StreamTraffic> traffic_;
  std::set<pid_t> players_;
  std::function<void()> playerEnded_;
};

}  // namespace audio_server::pw
