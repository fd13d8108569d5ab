#include "platform/server/resampling_mixer.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace platform {

namespace {

// 40 source frames of delay at quality 5: 1.67 ms at 24 kHz, 0.92 ms at
// 48 kHz (speex_resampler_get_input_latency), with a stopband that keeps the
// 24 kHz relay's images off a 48 kHz device.
constexpr int kQuality = SPEEX_RESAMPLER_QUALITY_DESKTOP;

// Rates are kept to a thousandth of a hertz, so a rate such as 22050.5 Hz
// still gives the resampler an exact integer ratio.
constexpr double kUnitsPerHertz = 1000;

bool rateUnits(double rate, std::uint64_t* units) {
  const double scaled = std::round(rate * kUnitsPerHertz);
  if (!(scaled >= 1 && scaled <= std::numeric_limits<spx_uint32_t>::max())) return false;
  *units = static_cast<std::uint64_t>(scaled);
  return true;
}

spx_uint32_t wholeHertz(double rate) { return static_cast<spx_uint32_t>(std::max(1.0, std::round(rate))); }

}  // namespace

bool ResamplingMixer::supportsRate(double rate) {
  std::uint64_t units = 0;
  return rateUnits(rate, &units);
}

void ResamplingMixer::Destroy::operator()(SpeexResamplerState_* state) const {
  speex_resampler_destroy(state);
}

std::unique_ptr<ResamplingMixer> ResamplingMixer::create(double sourceRate, double deviceRate,
                                                         std::uint32_t channels, std::uint32_t maxFrames,
                                                         RenderBlock source) {
  std::uint64_t num = 0;
  std::uint64_t den = 0;
  if (!rateUnits(sourceRate, &num) || !rateUnits(deviceRate, &den)) return nullptr;
  if (channels == 0 || maxFrames == 0 || !source) return nullptr;
  const std::uint64_t common = std::gcd(num, den);
  num /= common;
  den /= common;

  int err = 0;
  SpeexResamplerState* state =
      speex_resampler_init_frac(1, static_cast<spx_uint32_t>(num), static_cast<spx_uint32_t>(den),
                                wholeHertz(sourceRate), wholeHertz(deviceRate), kQuality, &err);
  if (state == nullptr) return nullptr;

  std::unique_ptr<ResamplingMixer> mixer(new ResamplingMixer());
  mixer->resampler_.reset(state);
  mixer->source_ = std::move(source);
  mixer->ratioNum_ = num;
  mixer->ratioDen_ = den;
  mixer->channels_ = channels;
  mixer->maxFrames_ = maxFrames;
  // One period's worth of source frames, the one extra a period asks for,
  // and the few the resampler may leave over from the last period.
  const std::uint64_t perPeriod = (std::uint64_t{maxFrames} * num + den - 1) / den;
  mixer->input_.assign(perPeriod + 8, 0.0F);
  mixer->mono_.assign(maxFrames, 0.0F);
  mixer->output_.assign(std::size_t{maxFrames} * channels, 0.0F);
  return mixer;
}

ResamplingMixer::~ResamplingMixer() = default;

void ResamplingMixer::pull(std::uint32_t frames) {
  if (frames == 0) return;
  float* at = input_.data() + held_;
  AudioBuffer buffer{1, static_cast<std::uint32_t>(frames * sizeof(float)), at};
  AudioBufferList list{1, &buffer};
  bool silence = false;
  if (source_(&silence, sampleTime_, frames, list) != 0 || silence) std::fill(at, at + frames, 0.0F);
  sampleTime_ += frames;
  held_ += frames;
}

std::uint32_t ResamplingMixer::render(std::uint32_t frames, float* out) {
  frames = std::min(frames, maxFrames_);
  std::uint32_t produced = 0;
  // The first pass nearly always fills the period; a second one covers the
  // rounding of a fractional ratio.
  for (int pass = 0; pass < 2 && produced < frames; ++pass) {
    const std::uint32_t wanted = frames - produced;
    const std::uint64_t need = (std::uint64_t{wanted} * ratioNum_ + ratioDen_ - 1) / ratioDen_ + 1;
    if (need > held_) {
      pull(static_cast<std::uint32_t>(std::min<std::uint64_t>(need - held_, input_.size() - held_)));
    }
    spx_uint32_t taken = held_;
    spx_uint32_t made = wanted;
    speex_resampler_process_float(resampler_.get(), 0, input_.data(), &taken, mono_.data() + produced, &made);
    held_ -= taken;
    std::memmove(input_.data(), input_.data() + taken, held_ * sizeof(float));
    produced += made;
  }
  std::fill(mono_.begin() + produced, mono_.begin() + frames, 0.0F);

  for (std::uint32_t i = 0; i < frames; ++i) {
    for (std::uint32_t c = 0; c < channels_; ++c) *out++ = mono_[i];
  }
  return frames;
}

}  // namespace platform
