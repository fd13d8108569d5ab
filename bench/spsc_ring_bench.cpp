// The relay's ring against boost's lock-free SPSC queue and a plain memcpy,
// moving 256-frame blocks (a render period) through a ring of 65536 (the
// default run's capacity).
//   Same thread: push one block, pop one block; the cost of the two copies
//   and the index handling, without contention.
//   Two threads: a producer pushes and a consumer pops 256-frame blocks
//   as fast as the ring allows; bytes/s is what passed through.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstring>
#include <thread>
#include <vector>

#include "relay/spsc_ring.h"

namespace {

constexpr std::int64_t kBlock = 256;
constexpr std::int64_t kCapacity = 65536;

void setBytes(benchmark::State& state, std::int64_t blocks) {
  state.SetItemsProcessed(blocks * kBlock);
  state.SetBytesProcessed(blocks * kBlock * static_cast<std::int64_t>(sizeof(float)));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<float> in(kBlock, 0.5f);
  std::vector<float> middle(kCapacity);
  std::vector<float> out(kBlock);
  // Two copies, like a push and a pop, through a buffer of the ring's size,
  // reading half a buffer behind the writes as the half-full rings below do.
  // The size is hidden from the compiler, which would otherwise inline a
  // constant 1 KiB copy as `rep movsq`, slower than the library's copy the
  // rings use.
  std::size_t bytes = kBlock * sizeof(float);
  benchmark::DoNotOptimize(bytes);
  std::int64_t at = 0;
  for (auto _ : state) {
    std::memcpy(middle.data() + at, in.data(), bytes);
    std::memcpy(out.data(), middle.data() + ((at + kCapacity / 2) & (kCapacity - 1)), bytes);
    at = (at + kBlock) & (kCapacity - 1);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setBytes(state, state.iterations());
}
BENCHMARK(BM_Memcpy);

void BM_SPSCRing_SameThread(benchmark::State& state) {
  auto ring = tavrin::SPSCRing::create(kCapacity);
  std::vector<float> in(kBlock, 0.5f);
  std::vector<float> out(kBlock);
  // Start half full and off the slot boundary so that blocks also wrap.
  std::vector<float> half(kCapacity / 2 + 100, 0.25f);
  ring->write(half.data(), static_cast<std::int64_t>(half.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring->write(in.data(), kBlock));
    benchmark::DoNotOptimize(ring->read(out.data(), kBlock));
    benchmark::ClobberMemory();
  }
  setBytes(state, state.iterations());
}
BENCHMARK(BM_SPSCRing_SameThread);

void BM_BoostSpsc_SameThread(benchmark::State& state) {
  boost::lockfree::spsc_queue<float> queue(kCapacity);
  std::vector<float> in(kBlock, 0.5f);
  std::vector<float> out(kBlock);
  std::vector<float> half(kCapacity / 2 + 100, 0.25f);
  queue.push(half.data(), half.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.push(in.data(), kBlock));
    benchmark::DoNotOptimize(queue.pop(out.data(), kBlock));
    benchmark::ClobberMemory();
  }
  setBytes(state, state.iterations());
}
BENCHMARK(BM_BoostSpsc_SameThread);

// Moves `blocks` blocks from a producer thread to this thread.
template <typename Push, typename Pop>
void twoThreads(benchmark::State& state, Push push, Pop pop) {
  constexpr std::int64_t kBlocks = 20'000;
  std::vector<float> out(kBlock);
  for (auto _ : state) {
    std::thread producer([&push] {
      std::vector<float> in(kBlock, 0.5f);
      for (std::int64_t sent = 0; sent < kBlocks * kBlock;) {
        const std::int64_t n = push(in.data(), kBlock);
        sent += n;
        if (n == 0) std::this_thread::yield();
      }
    });
    for (std::int64_t got = 0; got < kBlocks * kBlock;) {
      const std::int64_t n = pop(out.data(), kBlock);
      got += n;
      if (n == 0) std::this_thread::yield();
    }
    producer.join();
  }
  setBytes(state, state.iterations() * kBlocks);
}

void BM_SPSCRing_TwoThreads(benchmark::State& state) {
  auto ring = tavrin::SPSCRing::create(kCapacity);
  twoThreads(
      state, [&ring](const float* in, std::int64_t n) { return ring->write(in, n); },
      [&ring](float* out, std::int64_t n) { return ring->read(out, n); });
}
BENCHMARK(BM_SPSCRing_TwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BoostSpsc_TwoThreads(benchmark::State& state) {
  boost::lockfree::spsc_queue<float> queue(kCapacity);
  twoThreads(
      state,
      [&queue](const float* in, std::int64_t n) {
        return static_cast<std::int64_t>(queue.push(in, static_cast<std::size_t>(n)));
      },
      [&queue](float* out, std::int64_t n) {
        return static_cast<std::int64_t>(queue.pop(out, static_cast<std::size_t>(n)));
      });
}
BENCHMARK(BM_BoostSpsc_TwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
