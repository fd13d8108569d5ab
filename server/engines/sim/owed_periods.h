#pragma once
// The periods one device clock owes. A server that wakes late plays every
// period it missed instead of skipping them, so recorders lose no time; but a
// player is asked for each period only a few periods before it plays, so in a
// catch-up the request for a period may have gone out a moment ago. Such a
// period waits until the player has answered or kAnswerTime has passed since
// the request. Periods on time never wait: their players had the whole lead.

#include <array>
#include <chrono>
#include <cstdint>

#include "server/engines/sim/audio_router.h"

namespace audio_server {

class OwedPeriods {
 public:
  using Clock = std::chrono::steady_clock;
  // Half a second; beyond it the rest is skipped (and counted by the caller).
  static constexpr std::uint64_t kMaxOwed = 50;
  // Far above a render thread's answer (well under a millisecond), far below a period.
  static constexpr Clock::duration kAnswerTime = std::chrono::milliseconds(3);

  // Periods that expired; answers how many of them are skipped.
  std::uint64_t add(std::uint64_t periods);
  std::uint64_t owed() const { return owed_; }
  // From when the next owed period plays whether or not its players answered.
  Clock::time_point deadline() const;
  // The next owed period played at `now`.
  void played(Clock::time_point now);

 private:
  std::uint64_t owed_ = 0;
  std::uint64_t played_ = 0;
  // When the last few periods played; the request for the next period went
  // out with the oldest of them.
  std::array<Clock::time_point, AudioRouter::kAskAheadPeriods> playedAt_{};
};

}  // namespace audio_server
