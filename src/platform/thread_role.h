#pragma once
// One side of an object shared between threads (a ring's producer, the render
// state) that must always be played by one thread at a time. Debug builds
// check it: the first caller takes the role and any other thread calling
// aborts; release builds compile it away. Checking costs no lock, allocation
// or system call, so real-time code may check.

#include <atomic>
#include <cassert>
#include <thread>

namespace platform {

class ThreadRole {
 public:
  // The calling thread must hold the role, or take it when nobody does.
  void check() noexcept {
#ifndef NDEBUG
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id holder{};
    if (!holder_.compare_exchange_strong(holder, self, std::memory_order_acq_rel)) {
      assert(holder == self && "called from a thread that does not hold this role");
    }
#endif
  }

  // The holder's thread has ended (an engine's render thread, replaced on a
  // restart): the next caller takes the role.
  void handOver() noexcept {
#ifndef NDEBUG
    holder_.store(std::thread::id{}, std::memory_order_release);
#endif
  }

 private:
#ifndef NDEBUG
  std::atomic<std::thread::id> holder_{};
#endif
};

}  // namespace platform
