#pragma once
// The simulated machine: the model is the whole audio system. One clock per
// active device plays the router's periods; each period's recorded audio and
// its requests for players' audio wait as stream traffic for the server.

#include <sys/types.h>

#include <map>
#include <optional>
#include <vector>

#include "posix/unique_fd.h"
#include "server/engines/engine.h"
#include "server/engines/engine_streams.h"
#include "server/engines/sim/audio_router.h"
#include "server/engines/sim/device_clocks.h"
#include "server/engines/sim/owed_periods.h"
#include "server/engines/sim/shared_players.h"
#include "server/model/machine.h"

namespace audio_server {

class SimEngine : public Engine, public EngineStreams {
 public:
  explicit SimEngine(Machine& machine);
  SimEngine(const SimEngine&) = delete;
  SimEngine& operator=(const SimEngine&) = delete;

  std::string_view name() const override { return "sim"; }
  bool simulated() const override { return true; }
  // The clocks' timers, as one epoll set.
  int fd() const override { return clockSet_.get(); }
  bool dispatch() override;
  std::string error() const override { return {}; }
  void realise() override {}
  // The model is the audio system: every call is done when it returns.
  std::optional<Ticket> takeWait() override { return std::nullopt; }
  std::vector<Settled> takeSettled() override { return {}; }
  void checkBounds() override {}
  std::optional<std::chrono::steady_clock::time_point> nextBound() const override { return std::nullopt; }
  PropertyWriter* writer() override { return nullptr; }
  void catchUp() override;
  int wakeWithinMs() const override;
  EngineStreams& streams() override { return *this; }

  OSStatus start(Owner owner, StreamKind kind, AudioObjectID device, pid_t pid, bool sharedAudio,
                 StreamID& id, StreamFormat& format) override;
  const wire::SharedPeriods* sharedPeriods(StreamID id) const override { return shared_.block(id); }
  void stop(StreamID id) override;
  void removeOwner(Owner owner) override;
  std::optional<Owner> ownerOf(StreamID id) const override;
  void supply(StreamID id, std::uint64_t sampleTime, const float* samples, std::size_t count) override;
  std::vector<StreamTraffic> take() override;
  std::vector<pid_t> playerPIDs() const override;
  void processEnded(pid_t pid) override;

  // The routing behind the streams, for drivers that tick periods by hand.
  AudioRouter& router() { return router_; }

 private:
  void onClock(int fd);
  // Plays the periods the clocks owe that may play now.
  void playOwed();
  // One period of every device on the clock.
  void playPeriod(AudioObjectID clock);
  // Tells the owners of streams the router ended why.
  void endStreams();
  // Runs exactly the clocks of the devices that are active now.
  void syncClocks();

  Machine& machine_;
  AudioRouter router_;
  posix::UniqueFd clockSet_;
  DeviceClocks clocks_;
  std::map<AudioObjectID, OwedPeriods> owed_;  // by clock device
  SharedPlayers shared_;
  // When a period held back for a player's audio plays whatever came.
  std::optional<OwedPeriods::Clock::time_point> wakeAt_;
  std::vector<StreamTraffic> traffic_;
};

}  // namespace audio_server
