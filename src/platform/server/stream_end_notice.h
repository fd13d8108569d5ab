#pragma once
#ifndef TAVRIN_SERVER_BACKEND_INTERNALS
#error "a header of the server backend, private to src/platform/server/ and its tests"
#endif
// How a render thread tells the main queue that its stream ended by itself,
// without allocating: it raises a flag made beforehand and wakes the main
// queue through one eventfd that every engine of the process shares (a
// main-queue source lives until exit, so there is one, made once).

#include <functional>
#include <memory>

namespace platform {

class StreamEndNotice {
 public:
  // Main thread. onEnded runs on the main queue after a raise().
  explicit StreamEndNotice(std::function<void()> onEnded);
  ~StreamEndNotice();
  StreamEndNotice(const StreamEndNotice&) = delete;
  StreamEndNotice& operator=(const StreamEndNotice&) = delete;

  // Any thread; allocates nothing.
  void raise();
  // Main thread: forgets a raise not yet delivered (its thread is joined).
  void clear();

  struct Slot;  // what the shared eventfd's handler looks at

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace platform
