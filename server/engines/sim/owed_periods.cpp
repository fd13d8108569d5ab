#include "server/engines/sim/owed_periods.h"

namespace audio_server {

std::uint64_t OwedPeriods::add(std::uint64_t periods) {
  owed_ += periods;
  if (owed_ <= kMaxOwed) return 0;
  const std::uint64_t skipped = owed_ - kMaxOwed;
  owed_ = kMaxOwed;
  return skipped;
}

OwedPeriods::Clock::time_point OwedPeriods::deadline() const {
  // The first periods of a clock were asked for when their streams started.
  if (played_ < playedAt_.size()) return Clock::time_point::min();
  return playedAt_[played_ % playedAt_.size()] + kAnswerTime;
}

void OwedPeriods::played(Clock::time_point now) {
  if (owed_ == 0) return;
  --owed_;
  playedAt_[played_ % playedAt_.size()] = now;
  ++played_;
}

}  // namespace audio_server
