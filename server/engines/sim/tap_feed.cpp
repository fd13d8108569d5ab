/*
 * Carries a tap's audio to an aggregate through a ring of interleaved frames, converting the rate
 * on the way in. Configure must run first, as it sizes the ring and scratch buffer; until then
 * push and pull do nothing. Push stores at the aggregate's rate and trims the ring when too much
 * waits, and pull starts only at the start level and returns to waiting for it after running dry.
 * Both report lost frames, so the caller can count them.
 */
#include "server/engines/sim/tap_feed.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>

namespace audio_server {

namespace {

// Good enough for a listener; higher costs CPU in the server's one thread.
constexpr int kQuality = 5;

// Rates become whole and at least 1, so 44100.4 gives 44100 and 0 gives 1.
std::uint32_t wholeRate(double rate) { return static_cast<std::uint32_t>(std::max(1.0, std::round(rate))); }

}  // namespace

TapFeed::~TapFeed() {
  if (resampler_ != nullptr) speex_resampler_destroy(resampler_);
}

void TapFeed::configure(double tapRate, double aggregateRate, std::uint32_t channels) {
  const std::uint32_t in = wholeRate(tapRate);
  const std::uint32_t out = wholeRate(aggregateRate);
  // Repeating the same settings costs nothing and leaves waiting audio alone.
  if (in == tapRate_ && out == aggregateRate_ && channels == channels_) return;
  if (channels != channels_ || channels == 0) {
    if (resampler_ != nullptr) speex_resampler_destroy(resampler_);
    resampler_ = nullptr;
    channels_ = channels;
    head_ = size_ = 0;
    started_ = flowed_ = false;
    // Forces a new ring below even if the frame count comes out the same, because the width of a
    // frame has changed.
    capacity_ = 0;
  }
  tapRate_ = in;
  aggregateRate_ = out;
  if (channels_ == 0) return;

  // At 48000 Hz a period is 480 frames: the feed starts at 480, or 484 when converting, may hold
  // 3360, and gets a ring of 3360 + 1024 = 4384 frames.
  const std::size_t period = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(out / 100.0)));
  startFrames_ = kStartPeriods * period + (in != out ? kConversionSlackFrames : 0);
  maxFrames_ = kMaxPeriods * period;
  // Room for one more pass on top of the most that may wait.
  convertedFrames_ = 2 * period + 64;
  converted_.assign(convertedFrames_ * channels_, 0.0F);
  const std::size_t capacity = maxFrames_ + convertedFrames_;
  if (capacity != capacity_) {
    std::vector<float> ring(capacity * channels_, 0.0F);
    const std::size_t keep = std::min(size_, capacity);
    for (std::size_t f = 0; f < keep; ++f) {
      // Keeps the newest frames, oldest first, if the new ring is smaller. An empty feed skips the
      // loop, so a capacity of 0 is not used as a divisor.
      const std::size_t from = (head_ + size_ - keep + f) % capacity_;
      std::copy_n(&ring_[from * channels_], channels_, &ring[f * channels_]);
    }
    ring_.swap(ring);
    capacity_ = capacity;
    head_ = 0;
    size_ = keep;
  }

  if (resampler_ != nullptr) {
    speex_resampler_set_rate(resampler_, in, out);
  } else if (in != out) {
    int error = 0;
    resampler_ = speex_resampler_init(channels_, in, out, kQuality, &error);
    // Skip the filter's start-up delay so the first frames out are the first frames in.
    if (resampler_ != nullptr) speex_resampler_skip_zeros(resampler_);
  }
}

std::size_t TapFeed::push(const float* samples, std::uint32_t frames) {
  if (channels_ == 0) return 0;
  std::size_t dropped = 0;
  if (resampler_ == nullptr) {
    dropped += store(samples, frames);
  } else {
    while (frames > 0) {
      // On return, taken holds the input frames used and made the output frames written. Output
      // that would overfill converted_ is left for another pass.
      spx_uint32_t taken = frames;
      auto made = static_cast<spx_uint32_t>(convertedFrames_);
      speex_resampler_process_interleaved_float(resampler_, samples, &taken, converted_.data(), &made);
      dropped += store(converted_.data(), made);
      // Without progress in either direction the loop would not end.
      if (taken == 0 && made == 0) break;
      samples += static_cast<std::size_t>(taken) * channels_;
      frames -= taken;
    }
  }
  // Cuts back to the start level, not just to the limit, so one larger gap replaces a small one at
  // each push: 3361 waiting frames become 480.
  if (size_ > maxFrames_) dropped += drop(size_ - startFrames_);
  return dropped;
}

std::size_t TapFeed::store(const float* samples, std::size_t frames) {
  std::size_t dropped = 0;
  if (frames > capacity_) {
    dropped += frames - capacity_;
    samples += (frames - capacity_) * channels_;
    frames = capacity_;
  }
  // Makes room by dropping the oldest: with 3000 frames waiting in a ring of 4384, another 2000
  // push out 616.
  if (size_ + frames > capacity_) dropped += drop(size_ + frames - capacity_);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t at = (head_ + size_ + f) % capacity_;
    std::copy_n(samples + f * channels_, channels_, &ring_[at * channels_]);
  }
  size_ += frames;
  return dropped;
}

std::size_t TapFeed::drop(std::size_t frames) {
  frames = std::min(frames, size_);
  head_ = capacity_ == 0 ? 0 : (head_ + frames) % capacity_;
  size_ -= frames;
  return frames;
}

std::size_t TapFeed::pull(float* out, std::uint32_t frames, std::uint32_t stride, std::uint32_t offset) {
  if (channels_ == 0) return 0;
  if (!started_) {
    // Before the first start nothing was due; after it, this is time the audio did not fill.
    if (size_ < startFrames_) return flowed_ ? frames : 0;
    started_ = flowed_ = true;
  }
  const std::size_t n = std::min<std::size_t>(frames, size_);
  // Clips channels beyond the buffer: 2 channels at offset 3 of 4 copy one. At an offset past the
  // end nothing is copied, yet the frames are still used up, so the feed keeps pace.
  const std::uint32_t copied = offset < stride ? std::min(channels_, stride - offset) : 0;
  for (std::size_t f = 0; f < n; ++f) {
    const float* from = &ring_[((head_ + f) % capacity_) * channels_];
    std::copy_n(from, copied, out + f * stride + offset);
  }
  drop(n);
  // If 480 frames are asked for and 300 wait, 180 are reported; later pulls report all their
  // frames until the start level is reached again.
  if (n == frames) return 0;
  // Ran dry: wait for the start level again rather than stutter.
  started_ = false;
  return frames - n;
}

}  // namespace audio_server
