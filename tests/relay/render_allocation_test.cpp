// Proves the render path allocates nothing: every allocation made by a thread
// while it is "armed" is counted. operator new is replaced for the whole test
// program; malloc and friends are caught by interposing glibc's (or, under a
// sanitizer that owns malloc, by its allocation hook).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "relay/render_callback.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRIN_SANITIZED 1
#endif
#endif

namespace {

thread_local bool tArmed = false;
std::atomic<std::int64_t> gArmedAllocations{0};

void noteAllocation() {
  if (tArmed) gArmedAllocations.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  noteAllocation();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  noteAllocation();
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a multiple of the alignment.
  if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align + (size == 0 ? align : 0)))
    return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  noteAllocation();
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  noteAllocation();
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t& /*tag*/) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
  return operator new(size, alignment, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t /*alignment*/) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t /*alignment*/) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t& /*tag*/) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t& /*tag*/) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t /*alignment*/, const std::nothrow_t& /*tag*/) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t /*alignment*/, const std::nothrow_t& /*tag*/) noexcept {
  std::free(p);
}

#ifdef TAVRIN_SANITIZED
// From the sanitizers' allocator interface (GCC ships the function, not the header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            std::size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {
void onSanitizerMalloc(const volatile void* /*p*/, std::size_t /*size*/) { noteAllocation(); }
void onSanitizerFree(const volatile void* /*p*/) {}
const bool gHooked = __sanitizer_install_malloc_and_free_hooks(onSanitizerMalloc, onSanitizerFree) != 0;
}  // namespace
#else
// glibc's allocator stays the allocator; these only look at the calls.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) noexcept {
  noteAllocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  noteAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  noteAllocation();
  return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
}

namespace {
const bool gHooked = true;
}  // namespace
#endif

namespace {

using tavrin::RelayCounters;
using tavrin::RenderCallback;
using tavrin::RenderState;
using tavrin::SPSCRing;

// Runs body on a fresh thread, armed for exactly the duration of body, and
// answers how many allocations it made.
std::int64_t allocationsIn(const std::function<void()>& body) {
  const std::int64_t before = gArmedAllocations.load();
  std::thread thread([&body] {
    tArmed = true;
    body();
    tArmed = false;
  });
  thread.join();
  return gArmedAllocations.load() - before;
}

// Keeps the compiler from eliding an allocation whose result is unused.
void* volatile gSink = nullptr;

TEST(AllocationInterceptor, CatchesNewAndMallocOnTheArmedThreadOnly) {
  ASSERT_TRUE(gHooked);
  EXPECT_GE(allocationsIn([] {
              gSink = new int(1);
              delete static_cast<int*>(gSink);
            }),
            1);
  EXPECT_GE(allocationsIn([] {
              std::vector<float> grown;
              grown.resize(1000);
              gSink = grown.data();
            }),
            1);
  EXPECT_GE(allocationsIn([] {
              gSink = std::malloc(64);
              std::free(gSink);
            }),
            1);
  EXPECT_GE(allocationsIn([] {
              gSink = std::calloc(8, 8);
              std::free(gSink);
            }),
            1);
  EXPECT_GE(allocationsIn([] {
              std::string text(100, 'x');
              gSink = text.data();
            }),
            1);

  // Allocations on other threads meanwhile do not count.
  const std::int64_t before = gArmedAllocations.load();
  std::vector<std::unique_ptr<int>> elsewhere;
  for (int i = 0; i < 100; ++i) elsewhere.push_back(std::make_unique<int>(i));
  EXPECT_EQ(gArmedAllocations.load(), before);
}

// Every branch of the callback: silent while priming, playing, underrun,
// playing out after the end of input, several output buffers, and reading
// across the ring's wrap.
TEST(RenderCallback, AllocatesNothing) {
  auto ring = SPSCRing::create(4096);
  ASSERT_NE(ring, nullptr);
  RelayCounters counters;
  RenderState state;
  const platform::RenderBlock block = RenderCallback(state, *ring, 1000, counters);

  std::vector<float> input(3000, 0.5f);
  std::vector<float> left(512);
  std::vector<float> right(512);
  platform::AudioBuffer buffers[]{{1, 512 * 4, left.data()}, {1, 512 * 4, right.data()}};
  platform::AudioBufferList list{2, buffers};

  const std::int64_t allocations = allocationsIn([&] {
    bool silence = false;
    for (int round = 0; round < 20; ++round) {
      ring->write(input.data(), 600);
      for (int call = 0; call < 3; ++call) block(&silence, 0, 512, list);
    }
    counters.startDraining();
    ring->write(input.data(), 700);
    for (int call = 0; call < 4; ++call) block(&silence, 0, 512, list);
  });
  EXPECT_EQ(allocations, 0);
  // The run above really went through priming, playing and underruns.
  EXPECT_GT(counters.framesOut.load(), 10'000);
  EXPECT_GT(counters.dry.load(), 0);
}

}  // namespace
