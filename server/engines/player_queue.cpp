#include "server/engines/player_queue.h"

#include <algorithm>
#include <cmath>

namespace audio_server {

namespace {

// Beyond full scale a player only clips. Unchecked, one player's NaN or 3e38
// would reach every device, tap and recorder it is mixed into, and the rate
// converters would smear it over their whole filter length.
constexpr float kFullScale = 1.0F;

float playable(float sample) {
  return std::isfinite(sample) ? std::clamp(sample, -kFullScale, kFullScale) : 0.0F;
}

}  // namespace

DroppedFrames splitDropped(std::uint64_t now, std::uint64_t sampleTime, std::size_t frames, std::size_t dropped) {
  const std::size_t late = sampleTime < now ? std::min<std::uint64_t>({now - sampleTime, frames, dropped}) : 0;
  return {late, dropped - late};
}

PlayerQueue::PlayerQueue(std::uint32_t channels, std::uint32_t capacityFrames)
    : channels_(std::max<std::uint32_t>(1, channels)),
      capacity_(std::max<std::uint32_t>(1, capacityFrames)),
      slots_(static_cast<std::size_t>(capacity_) * channels_, 0.0F) {}

std::size_t PlayerQueue::write(std::uint64_t now, std::uint64_t sampleTime, const float* samples,
                               std::size_t count) {
  const std::size_t frames = count / channels_;
  std::size_t dropped = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint64_t t = sampleTime + f;
    if (t < now || t >= now + capacity_) {
      ++dropped;
      continue;
    }
    std::transform(samples + f * channels_, samples + (f + 1) * channels_,
                   slots_.begin() + static_cast<long>((t % capacity_) * channels_), playable);
    suppliedUntil_ = std::max(suppliedUntil_, t + 1);
  }
  return dropped;
}

void PlayerQueue::read(std::uint64_t now, std::uint32_t frames, float* mix) {
  const std::uint64_t n = std::min<std::uint64_t>(frames, capacity_);
  for (std::uint64_t f = 0; f < n; ++f) {
    float* slot = &slots_[((now + f) % capacity_) * channels_];
    for (std::uint32_t c = 0; c < channels_; ++c) {
      mix[f * channels_ + c] += slot[c];
      slot[c] = 0.0F;
    }
  }
}

}  // namespace audio_server
