#pragma once
// Audio one tap hands to one aggregate. The aggregate runs on the clock of the
// device its taps hear, one period right after the device's, so one period is
// all that needs to wait: the feed starts once a period is there (a few frames
// more when it converts the tap's rate to the aggregate's nominal rate, whose
// periods come out a frame longer or shorter). It drops its oldest audio when
// more than kMaxPeriods wait, so the delay stays bounded should the two ever
// fall out of step. What it loses, it counts.

#include <cstddef>
#include <cstdint>
#include <vector>

// speexdsp's opaque state, as <speex/speex_resampler.h> declares it.
struct SpeexResamplerState_;

namespace audio_server {

class TapFeed {
 public:
  static constexpr std::uint32_t kStartPeriods = 1;
  // Frames beyond the start level when the rates differ: the resampler's
  // periods vary by a frame either way.
  static constexpr std::uint32_t kConversionSlackFrames = 4;
  static constexpr std::uint32_t kMaxPeriods = kStartPeriods + 6;

  TapFeed() = default;
  ~TapFeed();
  TapFeed(const TapFeed&) = delete;
  TapFeed& operator=(const TapFeed&) = delete;

  // Allocates what push and pull use. A change of rates keeps the audio that
  // waits; a change of channels starts afresh.
  void configure(double tapRate, double aggregateRate, std::uint32_t channels);
  // Interleaved frames at the tap's rate. Answers the frames (at the
  // aggregate's rate) dropped to keep the delay bounded.
  std::size_t push(const float* samples, std::uint32_t frames);
  // Frames at the aggregate's rate into channels [offset, offset + channels)
  // of an interleaved buffer of `stride` channels; left alone (silence) while
  // the feed starts or runs short. Answers the frames left silent after the
  // audio had started to flow: audio that did not come in time.
  std::size_t pull(float* out, std::uint32_t frames, std::uint32_t stride, std::uint32_t offset);

  // Frames at the aggregate's rate waiting.
  std::size_t waiting() const { return size_; }

 private:
  // Both answer the frames they dropped.
  std::size_t store(const float* samples, std::size_t frames);
  std::size_t drop(std::size_t frames);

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
  bool flowed_ = false;  // started once since the last reset
};

}  // namespace audio_server
