#pragma once
// Lock-free single-producer single-consumer ring of mono float samples.
//
// Threads: exactly one producer calls `write`, exactly one consumer calls
// `read` (debug builds abort on a second thread for either side);
// `fill`, `head` and `tail` may be asked from any thread and answer a
// snapshot. Neither side ever blocks, locks or allocates.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/thread_role.h"

namespace tavrin {

// The padding is the point: the fixed fields, head and tail each have a cache line.
class SPSCRing {  // NOLINT(clang-analyzer-optin.performance.Padding)
 public:
  // Largest capacity a ring may have: its storage (cap x 4 bytes) must stay a
  // representable signed 64-bit size, so cap stays below 2^61.
  static constexpr std::int64_t kMaxCapacity = std::int64_t{1} << 60;

  // The smallest power of two that is at least minFrames (1 below 2); empty
  // when that would exceed kMaxCapacity.
  static std::optional<std::int64_t> capacityFor(std::int64_t minFrames);

  // A zero-filled ring; null when the capacity is refused or its storage
  // cannot be allocated, so that set-up can report it instead of aborting.
  static std::unique_ptr<SPSCRing> create(std::int64_t minFrames);

  SPSCRing(const SPSCRing&) = delete;
  SPSCRing& operator=(const SPSCRing&) = delete;
  ~SPSCRing() = default;

  std::int64_t capacity() const { return cap_; }

  // Samples written and not yet read. Loads head before tail, so from a third
  // thread the difference can come out below 0 when the consumer moved on
  // in between.
  std::int64_t fill() const {
    const std::int64_t head = head_.load(std::memory_order_acquire);
    return head - tail_.load(std::memory_order_acquire);
  }

  // Running positions: samples ever written / read. They never wrap.
  std::int64_t head() const { return head_.load(std::memory_order_acquire); }
  std::int64_t tail() const { return tail_.load(std::memory_order_acquire); }

  // Producer only. Stores what fits of count samples and returns how many.
  std::int64_t write(const float* source, std::int64_t count);
  // Consumer only. Copies out up to count samples and returns how many; the
  // destination past that is left untouched.
  std::int64_t read(float* destination, std::int64_t count);
  // The consumer's thread has ended; the next `read` may come from a new one.
  void consumerThreadEnded() noexcept { consumer_.handOver(); }

 private:
  struct FreeStorage {
    void operator()(float* storage) const { std::free(storage); }
  };

  SPSCRing(std::int64_t capacity, float* storage);

  const std::int64_t cap_;
  const std::int64_t mask_;
  const std::unique_ptr<float[], FreeStorage> buf_;
  // Each index on its own cache line: the two sides write them from two cores.
  alignas(64) std::atomic<std::int64_t> head_{0};
  alignas(64) std::atomic<std::int64_t> tail_{0};
  platform::ThreadRole producer_;
  platform::ThreadRole consumer_;
};

}  // namespace tavrin
