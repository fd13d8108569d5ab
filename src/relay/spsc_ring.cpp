/*
 * Moves samples between two threads through a power-of-two buffer and two positions that only
 * grow. The producer advances head after copying in, the consumer advances tail after copying out,
 * and each loads the other's position to learn how far it may go. Masking a position gives its
 * slot.
 */
#include "relay/spsc_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace tavrin {

namespace {

void copySamples(float* to, const float* from, std::int64_t count) {
  std::memcpy(to, from, static_cast<std::size_t>(count) * sizeof(float));
}

}  // namespace

std::optional<std::int64_t> SPSCRing::capacityFor(std::int64_t minFrames) {
  if (minFrames < 2) return 1;
  if (minFrames > kMaxCapacity) return std::nullopt;
  // For example, 24000 becomes 32768, whose mask 32767 replaces a division when slots are
  // computed.
  return static_cast<std::int64_t>(std::bit_ceil(static_cast<std::uint64_t>(minFrames)));
}

std::unique_ptr<SPSCRing> SPSCRing::create(std::int64_t minFrames) {
  const std::optional<std::int64_t> capacity = capacityFor(minFrames);
  if (!capacity) return nullptr;
  // calloc rather than a zeroing new[]: the pages arrive zeroed from the
  // kernel, so a large ring costs memory only where samples have been.
  auto* storage = static_cast<float*>(std::calloc(static_cast<std::size_t>(*capacity), sizeof(float)));
  if (storage == nullptr) return nullptr;
  auto* ring = new (std::nothrow) SPSCRing(*capacity, storage);
  // No ring took ownership of the storage, so it is freed here.
  if (ring == nullptr) std::free(storage);
  return std::unique_ptr<SPSCRing>(ring);
}

SPSCRing::SPSCRing(std::int64_t capacity, float* storage)
    : cap_(capacity), mask_(capacity - 1), buf_(storage) {}

std::int64_t SPSCRing::write(const float* source, std::int64_t count) {
  producer_.check();
  const std::int64_t head = head_.load(std::memory_order_relaxed);
  const std::int64_t tail = tail_.load(std::memory_order_acquire);
  const std::int64_t n = std::min(cap_ - (head - tail), count);
  if (n < 1) return 0;
  const std::int64_t index = head & mask_;
  const std::int64_t first = cap_ - index;
  copySamples(buf_.get() + index, source, std::min(first, n));
  // With capacity 8, head 14 and n 5, index is 6: two samples fill slots 6 and 7, three wrap to
  // slots 0 to 2.
  if (first < n) copySamples(buf_.get(), source + first, n - first);
  // Release order publishes the copied samples along with the new head, paired with the acquire
  // load in read.
  head_.store(head + n, std::memory_order_release);
  return n;
}

std::int64_t SPSCRing::read(float* destination, std::int64_t count) {
  consumer_.check();
  const std::int64_t tail = tail_.load(std::memory_order_relaxed);
  const std::int64_t head = head_.load(std::memory_order_acquire);
  const std::int64_t n = std::min(head - tail, count);
  if (n < 1) return 0;
  const std::int64_t index = tail & mask_;
  const std::int64_t first = cap_ - index;
  copySamples(destination, buf_.get() + index, std::min(first, n));
  if (first < n) copySamples(destination + first, buf_.get(), n - first);
  // Hands the slots back to the producer, so it must follow the copies; earlier, write could
  // overwrite samples still being read.
  tail_.store(tail + n, std::memory_order_release);
  return n;
}

}  // namespace tavrin
