#pragma once
// Whether the relay's audio may reach the output device at all. It is shut
// whenever no tap of ours is known to cover this process: the audio system
// would then play the host's audio on the speakers. While shut, the render
// callback still takes what the ring holds, so the input keeps flowing and
// the counters keep counting; only silence goes out.
//
// The main queue opens and shuts it; the render thread reads it once per
// call. Shut when made.

#include <atomic>

namespace tavrin {

class OutputGate {
 public:
  void open() { open_.store(true, std::memory_order_release); }
  void shut() { open_.store(false, std::memory_order_release); }
  bool isOpen() const { return open_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> open_{false};
};

}  // namespace tavrin
