#pragma once
// A player's audio, kept at the device sample times it was sent for. Audio for
// a period that has already played is late and audio beyond the queue's reach
// is too early: both are dropped, so the delay from a player to its device
// stays what the server asked for however much or whenever a player sends.
// Samples are kept within full scale, and what is not a number is silence.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace audio_server {

// The frames a write dropped: late ones were for periods already played, the rest too early.
struct DroppedFrames {
  std::size_t late = 0;
  std::size_t early = 0;
};
DroppedFrames splitDropped(std::uint64_t now, std::uint64_t sampleTime, std::size_t frames, std::size_t dropped);

class PlayerQueue {
 public:
  PlayerQueue(std::uint32_t channels, std::uint32_t capacityFrames);

  // Interleaved samples for the frames from sampleTime on, while the device is
  // at `now`; returns the frames dropped.
  std::size_t write(std::uint64_t now, std::uint64_t sampleTime, const float* samples, std::size_t count);
  // Adds the frames [now, now + frames) to mix and forgets them; what was
  // never sent is silence.
  void read(std::uint64_t now, std::uint32_t frames, float* mix);
  // The sample time after the last frame kept so far (0 before any).
  std::uint64_t suppliedUntil() const { return suppliedUntil_; }

 private:
  std::uint32_t channels_;
  std::uint64_t capacity_;
  std::vector<float> slots_;  // frame t lives at t % capacity_
  std::uint64_t suppliedUntil_ = 0;
};

}  // namespace audio_server
