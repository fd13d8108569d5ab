#pragma once
// The simulated machine's players whose clients map a shared block: each is
// asked through it for one period at a time, the period after the one its
// device plays next, so a client has a whole period to render it, as a
// PipeWire client has a cycle. A period whose answer is not in when it is
// due waits no longer than the answer time after its request, then plays
// what is there and counts the rest late: the server never waits on a client.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "server/engines/sim/audio_router.h"
#include "server/protocol/shared_periods.h"

namespace audio_server {

class SharedPlayers {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SharedPlayers(Machine& machine) : machine_(machine) {}

  // Makes the block of a player the router has just started and asks for its
  // first period; false when the system refuses a block.
  bool add(AudioRouter& router, StreamID id, const StreamFormat& format);
  const wire::SharedPeriods* block(StreamID id) const;
  bool has(StreamID id) const { return players_.contains(id); }

  // Hands the router the answers for the next period of the clock's devices:
  // those in, and the rest once their answer time has passed. While one still
  // waits: when the first of them is taken whatever came.
  std::optional<Clock::time_point> take(AudioRouter& router, AudioObjectID clock, Clock::time_point now);
  // Asks the player for the frames from sampleTime on.
  void ask(StreamID id, std::uint64_t sampleTime, std::uint32_t frames);
  // Forgets the players whose streams the router no longer has.
  void forgetEnded(const AudioRouter& router);

 private:
  struct Player {
    explicit Player(std::unique_ptr<wire::SharedPeriods> b) : block(std::move(b)), reader(*block) {}
    std::unique_ptr<wire::SharedPeriods> block;
    wire::PeriodReader reader;
    bool asking = false;  // a request is out that has not been taken
    std::uint64_t askedTime = 0;
    std::uint32_t askedFrames = 0;
    Clock::time_point askedAt;
  };

  Machine& machine_;
  std::map<StreamID, std::unique_ptr<Player>> players_;
  std::vector<float> period_;
};

}  // namespace audio_server
