#pragma once
// What clients' answers wait on in PipeWire, advanced by its done events and
// by the graph's changes, never by waiting on them: a write waits for the done
// of the sync sent after it (kDoneBound), then for the mirror to show the
// change (kShownBound); a call that set off realising passes waits until they
// end. A client hears back when all its call waits on has ended.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "server/engines/engine.h"

namespace audio_server::pw {

class ClientWaits {
 public:
  using Clock = std::chrono::steady_clock;
  // A local daemon answers a sync in well under a millisecond; the bound only keeps a hung daemon
  // from holding a client. The session manager then needs a few milliseconds to follow a
  // configured default, and never does while it is stopped.
  static constexpr std::chrono::milliseconds kDoneBound{1000};
  static constexpr std::chrono::milliseconds kShownBound{500};

  // The call under way sent a write and then the sync `seq` (negative: the sync failed). It answers
  // 0 once `shown` holds or kShownBound after the done, kAudioHardwareNotRunningError when the done
  // does not come within kDoneBound.
  void wrote(int seq, std::function<bool()> shown, Clock::time_point now);
  // What the call under way waits on, as a ticket; none when its answer may go now.
  // `passes`: realising passes are under way, which it waits for too.
  std::optional<Ticket> take(bool passes);
  // Done events and graph changes seen, or time passed; `synced`: the done of that seq has come.
  void check(const std::function<bool(int seq)>& synced, Clock::time_point now);
  // The realising passes have ended.
  void passesEnded();
  // The daemon is gone: every wait ends, a write whose done had come answering 0.
  void lose();
  std::vector<Settled> takeSettled();
  std::optional<Clock::time_point> nextBound() const;

 private:
  struct Write {
    int seq = -1;
    std::function<bool()> shown;
    Clock::time_point bound;
    bool doneSeen = false;
    std::optional<OSStatus> status;  // once it has ended
  };
  struct Wait {
    std::optional<Write> write;
    bool passes = false;
  };
  void settleEnded();

  std::optional<Write> current_;
  std::map<Ticket, Wait> waits_;
  std::vector<Settled> settled_;
  Ticket next_ = 1;
};

}  // namespace audio_server::pw
