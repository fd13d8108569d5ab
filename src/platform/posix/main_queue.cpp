#include "platform/main_queue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "posix/errno_error.h"
#include "posix/unique_fd.h"

namespace platform {

namespace {

enum class Kind { async, fd, signal, processExit, timer };

struct Source {
  Kind kind;
  int fd;
  posix::UniqueFd owned;                   // invalid for a plain fd source, whose descriptor its adder keeps
  std::vector<MainQueue::Block> handlers;  // several only for one signal added twice
  bool once = false;                       // a timer that fires once and goes
};

// Only for what cannot fail unless this file is wrong.
[[noreturn]] void fatal(const char* what) {
  std::perror(what);
  std::abort();
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

void drain(int fd) {
  std::uint64_t value = 0;
  while (::read(fd, &value, sizeof value) > 0) {
  }
}

bool hasUnreadBytes(int fd) {
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

}  // namespace

struct MainQueue::Impl {
  posix::UniqueFd epoll;
  Source asyncSource{Kind::async, -1, {}, {}};
  std::mutex asyncLock;
  std::deque<Block> asyncBlocks;
  std::vector<std::unique_ptr<Source>> sources;
  std::map<int, Source*> signalSources;
  std::mutex fdSourcesLock;  // the one map other threads read
  std::map<int, Source*> fdSources;

  // Out of descriptors, the command fails with what ran out instead of aborting.
  Impl() {
    epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) posix::throwErrno("epoll_create1");
    asyncSource.owned.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!asyncSource.owned) posix::throwErrno("eventfd");
    asyncSource.fd = asyncSource.owned.get();
    watch(&asyncSource);
  }

  void watch(Source* source) const {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = source;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, source->fd, &event) != 0) posix::throwErrno("epoll_ctl");
  }

  // owned: the source's own descriptor; invalid for a plain fd source, which watches fd.
  Source* add(Kind kind, int fd, posix::UniqueFd owned, Block handler) {
    auto source = std::make_unique<Source>(Source{kind, fd, std::move(owned), {}});
    source->handlers.push_back(std::move(handler));
    Source* raw = source.get();
    watch(raw);
    sources.push_back(std::move(source));
    return raw;
  }

  Source* fdSource(int fd) {
    const std::lock_guard<std::mutex> hold(fdSourcesLock);
    const auto found = fdSources.find(fd);
    return found == fdSources.end() ? nullptr : found->second;
  }

  // A source that owns its descriptor: closed when the source goes.
  Source* own(Kind kind, posix::UniqueFd fd, Block handler) {
    const int watched = fd.get();
    return add(kind, watched, std::move(fd), std::move(handler));
  }

  void forget(Source* source) {
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, source->fd, nullptr);
    std::erase_if(sources, [source](const auto& s) { return s.get() == source; });
  }

  void runAsyncBatch() {
    drain(asyncSource.fd);
    std::deque<Block> batch;
    {
      std::lock_guard<std::mutex> hold(asyncLock);
      batch.swap(asyncBlocks);
    }
    // Blocks posted by these land in the next batch, keeping FIFO order.
    for (auto& block : batch) block();
  }

  void fire(Source* source, std::uint32_t events) {
    switch (source->kind) {
      case Kind::async:
        runAsyncBatch();
        break;
      case Kind::fd: {
        // Copy: the handler may add sources, which can move the vector.
        Block handler = source->handlers.front();
        handler();
        // A hung-up descriptor with nothing left to read would wake the loop forever.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0 && !hasUnreadBytes(source->fd)) {
          ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, source->fd, nullptr);
        }
        break;
      }
      case Kind::signal: {
        signalfd_siginfo info[8];
        const ssize_t got = ::read(source->fd, info, sizeof info);
        const auto deliveries = got > 0 ? static_cast<std::size_t>(got) / sizeof info[0] : 0;
        const std::vector<Block> handlers = source->handlers;
        for (std::size_t i = 0; i < deliveries; ++i) {
          for (const auto& handler : handlers) handler();
        }
        break;
      }
      case Kind::timer: {
        drain(source->fd);
        if (source->once) {
          // Its descriptor goes with it: one-shot timers may be made without end.
          Block handler = std::move(source->handlers.front());
          forget(source);
          handler();
          break;
        }
        Block handler = source->handlers.front();
        handler();
        break;
      }
      case Kind::processExit: {
        Block handler = std::move(source->handlers.front());
        forget(source);
        handler();
        break;
      }
    }
  }

  // One wait of at most timeoutMs (-1: no limit), then every ready source's handler.
  void turn(int timeoutMs) {
    epoll_event events[16];
    const int ready = ::epoll_wait(epoll.get(), events, 16, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) return;
      fatal("epoll_wait");
    }
    for (int i = 0; i < ready; ++i) {
      fire(static_cast<Source*>(events[i].data.ptr), events[i].events);
    }
  }
};

MainQueue& MainQueue::main() {
  // Never destroyed: handlers may still run while static objects go away at exit.
  static MainQueue* queue = new MainQueue();
  return *queue;
}

MainQueue::MainQueue() : impl_(new Impl()) {}

MainQueue::~MainQueue() { delete impl_; }

void MainQueue::async(Block block) {
  {
    std::lock_guard<std::mutex> hold(impl_->asyncLock);
    impl_->asyncBlocks.push_back(std::move(block));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(impl_->asyncSource.fd, &one, sizeof one);
}

void MainQueue::addFdSource(int fd, Block onReadable) {
  Source* source = impl_->add(Kind::fd, fd, posix::UniqueFd(), std::move(onReadable));
  const std::lock_guard<std::mutex> hold(impl_->fdSourcesLock);
  impl_->fdSources[fd] = source;
}

void MainQueue::stopWatching(int fd) {
  if (impl_->fdSource(fd) != nullptr) ::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void MainQueue::watchAgain(int fd) {
  Source* source = impl_->fdSource(fd);
  if (source == nullptr) return;
  // Still watched (the file it names never hung up): nothing to add.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = source;
  if (::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST) {
    posix::throwErrno("epoll_ctl");
  }
}

void MainQueue::addSignalSource(int signo, Block handler) {
  if (auto found = impl_->signalSources.find(signo); found != impl_->signalSources.end()) {
    found->second->handlers.push_back(std::move(handler));
    return;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  // Blocked, the signal stays pending for the descriptor instead of reaching a handler;
  // one that arrived while ignored has already been discarded. Only this thread and the
  // threads it starts later inherit the block: add sources before starting threads.
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) fatal("pthread_sigmask");
  posix::UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) posix::throwErrno("signalfd");
  impl_->signalSources[signo] = impl_->own(Kind::signal, std::move(fd), std::move(handler));
}

void MainQueue::addProcessExitSource(pid_t pid, Block handler) {
  posix::UniqueFd fd(openPidfd(pid));
  if (fd) {
    impl_->own(Kind::processExit, std::move(fd), std::move(handler));
    return;
  }
  // Already gone: the exit has happened, so it is reported at once.
  if (errno == ESRCH) {
    async(std::move(handler));
    return;
  }
  // Out of descriptors or memory; any other refusal (no process handles at
  // all) leaves the caller's own checks to see the exit.
  if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) posix::throwErrno("pidfd_open");
}

namespace {

void armTimerFd(int fd, std::uint64_t firstDelayNs, std::uint64_t intervalNs) {
  auto toSpec = [](std::uint64_t ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000ULL), static_cast<long>(ns % 1'000'000'000ULL)};
  };
  itimerspec schedule{};
  // A zero value would disarm the timer; "now" is the nearest armed deadline.
  schedule.it_value = toSpec(firstDelayNs == 0 ? 1 : firstDelayNs);
  schedule.it_interval = toSpec(intervalNs == 0 ? 0 : std::max(intervalNs, kShortestTimerIntervalNs));
  if (::timerfd_settime(fd, 0, &schedule, nullptr) != 0) fatal("timerfd_settime");
}

posix::UniqueFd newTimerFd() {
  posix::UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd) posix::throwErrno("timerfd_create");
  return fd;
}

}  // namespace

void MainQueue::addTimer(std::uint64_t firstDelayNs, std::uint64_t intervalNs, Block handler) {
  posix::UniqueFd fd = newTimerFd();
  armTimerFd(fd.get(), firstDelayNs, intervalNs);
  impl_->own(Kind::timer, std::move(fd), std::move(handler))->once = intervalNs == 0;
}

MainQueue::TimerId MainQueue::addStoppedTimer(Block handler) {
  return impl_->own(Kind::timer, newTimerFd(), std::move(handler))->fd;
}

void MainQueue::startTimer(TimerId timer, std::uint64_t firstDelayNs, std::uint64_t intervalNs) {
  armTimerFd(timer, firstDelayNs, intervalNs);
}

void MainQueue::run() {
  for (;;) impl_->turn(-1);
}

void MainQueue::runUntil(double deadlineWallSeconds) {
  for (;;) {
    const double remaining = deadlineWallSeconds - wallSeconds();
    if (remaining <= 0) return;
    const double ms = std::ceil(remaining * 1000.0);
    impl_->turn(ms > 60'000.0 ? 60'000 : static_cast<int>(ms));
  }
}

}  // namespace platform
