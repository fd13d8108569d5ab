#include "platform/server/stream_end_notice.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/main_queue.h"
#include "posix/errno_error.h"
#include "posix/unique_fd.h"

namespace platform {

struct StreamEndNotice::Slot {
  std::atomic<bool> raised{false};
  int wakeFd = -1;
  std::function<void()> onEnded;
};

namespace {

// Main thread only: the notices to look at when the eventfd fires.
struct Hub {
  posix::UniqueFd fd;
  std::vector<std::weak_ptr<StreamEndNotice::Slot>> slots;
};

void deliver(Hub& hub) {
  std::uint64_t count = 0;
  while (::read(hub.fd.get(), &count, sizeof count) > 0) {
  }
  std::vector<std::shared_ptr<StreamEndNotice::Slot>> due;
  std::erase_if(hub.slots, [](const auto& slot) { return slot.expired(); });
  for (const auto& weak : hub.slots) {
    auto slot = weak.lock();
    if (slot && slot->raised.exchange(false, std::memory_order_acquire)) due.push_back(std::move(slot));
  }
  // A handler may make or drop notices, so none runs while the list is
  // walked, and a notice dropped by an earlier handler (held only here) is skipped.
  for (const auto& slot : due) {
    if (slot.use_count() > 1) slot->onEnded();
  }
}

Hub& hub() {
  // Out of descriptors the engine cannot be made: the throw says so, and the
  // next engine tries again.
  static Hub* shared = [] {
    auto made = std::make_unique<Hub>();
    made->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!made->fd) posix::throwErrno("eventfd");
    Hub* kept = made.get();
    MainQueue::main().addFdSource(kept->fd.get(), [kept] { deliver(*kept); });
    return made.release();  // lives until exit, like its main-queue source
  }();
  return *shared;
}

}  // namespace

StreamEndNotice::StreamEndNotice(std::function<void()> onEnded) : slot_(std::make_shared<Slot>()) {
  Hub& shared = hub();
  slot_->wakeFd = shared.fd.get();
  slot_->onEnded = std::move(onEnded);
  shared.slots.push_back(slot_);
}

StreamEndNotice::~StreamEndNotice() = default;

void StreamEndNotice::raise() {
  slot_->raised.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)!::write(slot_->wakeFd, &one, sizeof one);
}

void StreamEndNotice::clear() { slot_->raised.store(false, std::memory_order_relaxed); }

}  // namespace platform
