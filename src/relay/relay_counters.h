#pragma once
// What the reader and the render callback count, read by the main queue for
// the statistics lines, and the flag that announces the end of the input.
//
// Each field has one writing thread (named below); any thread may read.
// Statistics carry no ordering duties, so every access is relaxed.

#include <atomic>
#include <cstdint>

#include "platform/thread_role.h"

namespace tavrin {

class RelayCounters {
 public:
  std::atomic<std::int64_t> framesIn{0};    // reader: samples decoded
  std::atomic<std::int64_t> framesOut{0};   // render: samples delivered from the ring
  std::atomic<std::int64_t> dry{0};         // render: primed calls that ran short
  std::atomic<std::int64_t> dryFrames{0};   // render: samples of silence those calls filled in
  std::atomic<std::int64_t> drops{0};       // reader: samples lost to a full ring
  std::atomic<std::int64_t> driftDrops{0};  // reader: silent samples discarded over the drift limit
  std::atomic<std::int64_t> ringMax{0};     // reader: highest fill seen right after a write
  std::atomic<bool> draining{false};        // reader: input ended, play the ring out

  static void add(std::atomic<std::int64_t>& counter, std::int64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  static std::int64_t load(const std::atomic<std::int64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  }

  // Reader only: its single writer needs no compare-and-exchange.
  void noteFill(std::int64_t fill) {
    if (fill > ringMax.load(std::memory_order_relaxed)) ringMax.store(fill, std::memory_order_relaxed);
  }

  void startDraining() { draining.store(true, std::memory_order_relaxed); }
  bool isDraining() const { return draining.load(std::memory_order_relaxed); }
};

// The render callback's own state; only the render thread touches it (the
// thread of the engine's current start; debug builds check).
class RenderState {
 public:
  bool primed = false;
  platform::ThreadRole renderThread;
};

}  // namespace tavrin
