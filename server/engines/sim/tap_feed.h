#pragma once
// Audio one tap hands to one aggregate, from the output device's clock to the
// aggregate's. The tap's rate is converted to the aggregate's nominal rate.
// The feed starts once two aggregate periods wait, so two clocks that tick in
// either order leave no gap, and drops its oldest audio when more than
// kMaxPeriods wait, so the delay stays bounded when a clock falls behind or
// catches up in a burst.

#include <cstddef>
#include <cstdint>
#include <vector>

// speexdsp's opaque state, as <speex/speex_resampler.h> declares it.
struct SpeexResamplerState_;

namespace audio_server {

class TapFeed {
 public:
  static constexpr std::uint32_t kStartPeriods = 2;
  // Above a burst of five late periods (the server's catch-up) on top of the start level.
  static constexpr std::uint32_t kMaxPeriods = kStartPeriods + 6;

  TapFeed() = default;
  ~TapFeed();
  TapFeed(const TapFeed&) = delete;
  TapFeed& operator=(const TapFeed&) = delete;

  // Allocates what push and pull use. A change of rates keeps the audio that
  // waits; a change of channels starts afresh.
  void configure(double tapRate, double aggregateRate, std::uint32_t channels);
  // Interleaved frames at the tap's rate.
  void push(const float* samples, std::uint32_t frames);
  // Frames at the aggregate's rate into channels [offset, offset + channels)
  // of an interleaved buffer of `stride` channels; left alone (silence) while
  // the feed starts or runs short.
  void pull(float* out, std::uint32_t frames, std::uint32_t stride, std::uint32_t offset);

  // Frames at the aggregate's rate waiting.
  std::size_t waiting() const { return size_; }

 private:
  void store(const float* samples, std::size_t frames);
  void drop(std::size_t frames);

  std::uint32_t tapRate_ = 0;
  std::uint32_t aggregateRate_ = 0;
  std::uint32_t channels_ = 0;
  // Made when the rates first differ; kept after, so its filter memory survives rate changes.
  SpeexResamplerState_* resampler_ = nullptr;
  std::vector<float> converted_;  // one pass of the resampler
  std::size_t convertedFrames_ = 0;

  std::vector<float> ring_;
  std::size_t capacity_ = 0;  // frames
  std::size_t head_ = 0;      // oldest frame
  std::size_t size_ = 0;
  std::size_t startFrames_ = 0;
  std::size_t maxFrames_ = 0;
  bool started_ = false;
};

}  // namespace audio_server
