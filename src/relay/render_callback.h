#pragma once
// The engine's render block for the relay: plays the ring once a prebuffer
// has filled, and falls back to silence (and waits for a full prebuffer
// again) whenever the ring runs short.
//
// Plays nothing while the gate is shut, but consumes and counts as if it did.
//
// Runs on the render thread only. Takes no lock, allocates nothing and makes
// no system call; wrapping it in a platform::RenderBlock allocates once, when
// the block is made.

#include <cstdint>

#include "app/vocabulary.h"
#include "platform/audio_engine.h"
#include "relay/output_gate.h"
#include "relay/relay_counters.h"
#include "relay/spsc_ring.h"

namespace tavrin {

class RenderCallback {
 public:
  RenderCallback(RenderState& state, SPSCRing& ring, std::int64_t prebufferFrames, RelayCounters& counters,
                 const OutputGate& gate)
      : state_(&state), ring_(&ring), prebufferFrames_(prebufferFrames), counters_(&counters), gate_(&gate) {}

  // Always answers 0.
  OSStatus operator()(bool* isSilence, std::uint64_t sampleTime, std::uint32_t frameCount,
                      platform::AudioBufferList& output) const;

 private:
  RenderState* state_;
  SPSCRing* ring_;
  std::int64_t prebufferFrames_;
  RelayCounters* counters_;
  const OutputGate* gate_;
};

}  // namespace tavrin
