/*
 * Fills the engine's output buffers from the ring. Each call decides whether playback is primed,
 * reads what the ring has, completes the first buffer with silence and copies it to the others.
 * The primed flag carries over from one call to the next.
 */
#include "relay/render_callback.h"

#include <algorithm>
#include <cstring>

namespace tavrin {

OSStatus RenderCallback::operator()(bool* isSilence, std::uint64_t sampleTime, std::uint32_t frameCount,
                                    platform::AudioBufferList& output) const {
  if (sampleTime == 0) {
    // The first call of a start: a restarted engine renders on a new thread.
    state_->renderThread.handOver();
    // Must precede the ring read below, whose consumer check still expects the previous thread.
    ring_->consumerThreadEnded();
  }
  state_->renderThread.check();
  if (output.numberBuffers == 0 || output.buffers == nullptr || output.buffers[0].data == nullptr) return 0;
  auto* samples = static_cast<float*>(output.buffers[0].data);
  const auto n = static_cast<std::int64_t>(frameCount);

  if (!state_->primed) {
    const std::int64_t fill = ring_->fill();
    // Once draining, one sample is enough: a tail shorter than the prebuffer would otherwise never
    // play.
    state_->primed = fill >= prebufferFrames_ || (fill >= 1 && counters_->isDraining());
  }
  std::int64_t k = 0;
  if (state_->primed) {
    k = ring_->read(samples, n);
    if (k < n) {
      RelayCounters::add(counters_->dry, 1);
      RelayCounters::add(counters_->dryFrames, n - k);
      // Wait for a whole prebuffer again rather than play each trickle as it comes.
      state_->primed = false;
    }
  }
  const bool audible = gate_->isOpen();
  // With n = 512 and k = 200, an open gate silences samples 200 to 511, a shut one all 512.
  std::fill(samples + (audible ? k : 0), samples + n, 0.0f);

  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  for (std::uint32_t i = 1; i < output.numberBuffers; ++i) {
    platform::AudioBuffer& buffer = output.buffers[i];
    if (buffer.data == nullptr) continue;
    std::memcpy(buffer.data, samples, std::min<std::size_t>(bytes, buffer.dataByteSize));
  }

  RelayCounters::add(counters_->framesOut, k);
  if ((k == 0 || !audible) && isSilence != nullptr) *isSilence = true;
  return 0;
}

}  // namespace tavrin
