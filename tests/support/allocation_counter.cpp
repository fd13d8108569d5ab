// Replaces operator new for the whole test program and watches malloc and
// friends by interposing glibc's (or, under a sanitizer that owns malloc, by
// its allocation hook); only threads that armed the counter are counted.
#include "support/allocation_counter.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros, Clang through __has_feature. That check is
// nested below because a compiler without __has_feature could not parse it in the same condition.
#define TAVRIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRIN_SANITIZED 1
#endif
#endif

namespace {

// Each thread reads and writes only its own flag, so it needs no locking. The counter next to it
// is shared by all threads and therefore atomic.
thread_local bool tArmed = false;
std::atomic<std::int64_t> gArmedAllocations{0};

// Runs inside malloc itself, so it must not allocate. Relaxed order is enough for a plain total;
// allocationsIn() gets its ordering from the join.
void noteAllocation() {
  if (tArmed) gArmedAllocations.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  noteAllocation();
  // malloc(0) may return null, which would be mistaken for exhausted memory here, so an empty
  // request asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  // aligned_alloc has no wrapper further down, so in the glibc build this call is what counts an
  // aligned new.
  noteAllocation();
  // The size is rounded up: 20 bytes at alignment 16 become 32. A size of 0 would stay 0, so one
  // whole alignment is added and 16 bytes are requested.
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a multiple of the alignment.
  if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align + (size == 0 ? align : 0)))
    return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// Does not go through allocate(), which throws: this form has to report failure as null.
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
  // An exception leaving a noexcept function would end the program, so it is turned into null
  // here.
  try {
    return allocateAligned(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
  return operator new(size, alignment, tag);
}
// Every form of delete ends in free(), which accepts memory from both malloc and aligned_alloc, so
// size and alignment can be ignored. Replace new and delete together, or memory could reach the
// wrong allocator.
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
// The installer takes a pair of hooks; releases are not counted, so this one does nothing.
void onSanitizerFree(const volatile void* /*p*/) {}
// Registers the hooks during static initialisation. A result of 0 means they were not installed,
// which mallocIsWatched() passes on.
const bool gHooked = __sanitizer_install_malloc_and_free_hooks(onSanitizerMalloc, onSanitizerFree) != 0;
}  // namespace
#else
// glibc's allocator stays the allocator; these only look at the calls.
extern "C" {
// The wrappers below must call these entry points of glibc; calling malloc from within malloc
// would recurse without end.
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
// Counts every call as one allocation, even when the block shrinks or stays where it is.
void* realloc(void* p, std::size_t size) noexcept {
  noteAllocation();
  return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
}

namespace {
// Here the definitions above take effect by being linked in, so there is no installation that
// could fail.
const bool gHooked = true;
}  // namespace
#endif

namespace testsupport {

void countAllocationsOnThisThread(bool on) { tArmed = on; }

std::int64_t countedAllocations() { return gArmedAllocations.load(); }

bool mallocIsWatched() { return gHooked; }

// The answer is the growth of the shared total, so no other thread may be armed meanwhile. That
// includes the caller, since creating a std::thread allocates on the calling thread.
std::int64_t allocationsIn(const std::function<void()>& body) {
  const std::int64_t before = gArmedAllocations.load();
  std::thread thread([&body] {
    // Arming inside the new thread keeps the cost of starting it out of the count. An exception
    // leaving body would end the program, as it would escape the thread function.
    tArmed = true;
    body();
    tArmed = false;
  });
  // Joining first makes all of the thread's increments visible to the load below.
  thread.join();
  return gArmedAllocations.load() - before;
}

}  // namespace testsupport
