#pragma once
#ifndef TAVRIN_SERVER_BACKEND_INTERNALS
#error "a header of the server backend, private to src/platform/server/ and its tests"
#endif
// The engine's main mixer: pulls mono float32 from the source node's render
// block at the source rate, resamples it to the device rate with speexdsp and
// copies it to every device channel, interleaved. `create` allocates all it
// will ever need; `render` allocates nothing, takes no lock and makes no
// system call.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_engine.h"

struct SpeexResamplerState_;

namespace platform {

class ResamplingMixer {
 public:
  // Frames at most one render call produces: the largest period the device
  // asks for. nullptr when the rates give no usable ratio.
  static std::unique_ptr<ResamplingMixer> create(double sourceRate, double deviceRate, std::uint32_t channels,
                                                 std::uint32_t maxFrames, RenderBlock source);
  // Rates the mixer can take, at either end.
  static bool supportsRate(double rate);
  ~ResamplingMixer();
  ResamplingMixer(const ResamplingMixer&) = delete;
  ResamplingMixer& operator=(const ResamplingMixer&) = delete;

  // Render thread. Fills output() with min(frames, maxFrames()) device
  // frames and answers that count.
  std::uint32_t render(std::uint32_t frames) { return render(frames, output_.data()); }
  // The same into `out`, which takes frames * channels() floats.
  std::uint32_t render(std::uint32_t frames, float* out);
  const float* output() const { return output_.data(); }

  std::uint32_t maxFrames() const { return maxFrames_; }
  std::uint32_t channels() const { return channels_; }
  // Source frames the render block was asked for so far.
  std::uint64_t sourceFrames() const { return sampleTime_; }

 private:
  struct Destroy {
    void operator()(SpeexResamplerState_* state) const;
  };

  ResamplingMixer() = default;
  // Appends `frames` source frames after the ones still held.
  void pull(std::uint32_t frames);

  RenderBlock source_;
  std::unique_ptr<SpeexResamplerState_, Destroy> resampler_;
  std::uint64_t ratioNum_ = 1;  // source frames per ratioDen_ device frames
  std::uint64_t ratioDen_ = 1;
  std::uint32_t channels_ = 0;
  std::uint32_t maxFrames_ = 0;
  std::vector<float> input_;  // source frames the resampler has not taken, from the front
  std::uint32_t held_ = 0;
  std::vector<float> mono_;    // one period at the device rate
  std::vector<float> output_;  // the same, interleaved over the device channels
  std::uint64_t sampleTime_ = 0;
};

}  // namespace platform
