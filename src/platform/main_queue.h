#pragma once
// The main thread's event loop (the stand-in for the dispatch main queue).
// Handlers run one at a time on the thread that runs the loop.

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace platform {

// The shortest period a repeating timer may have: below it a timer's handler
// takes the whole loop and nothing else is served.
inline constexpr std::uint64_t kShortestTimerIntervalNs = 1'000'000;

class MainQueue {
 public:
  using Block = std::function<void()>;

  static MainQueue& main();

  // Any thread. The block runs on the main thread in posting order.
  void async(Block block);

  // Main thread only, before or while the loop runs. Sources live until exit,
  // except a one-shot timer, which goes once it has fired. Each throws
  // std::system_error when the descriptor it needs cannot be had (a
  // descriptor limit), so a command can fail with a line of its own.
  void addFdSource(int fd, Block onReadable);
  // Any thread, for an fd source's descriptor number that is made to name
  // another file (dup2 onto it): stop watching before, watch again after.
  void stopWatching(int fd);
  void watchAgain(int fd);
  // Blocks the signal and routes every later delivery to the handler.
  void addSignalSource(int signo, Block handler);
  // Fires once when the process ends; at once when it is already gone.
  void addProcessExitSource(pid_t pid, Block handler);
  // First run after firstDelayNs, then every intervalNs (0: once), never more
  // often than kShortestTimerIntervalNs. Zero leeway.
  void addTimer(std::uint64_t firstDelayNs, std::uint64_t intervalNs, Block handler);
  // A timer made now and started later, so that starting it cannot fail:
  // it fires once it is started, as addTimer's would (intervalNs 0: once,
  // and it stays stopped until started again).
  using TimerId = int;
  TimerId addStoppedTimer(Block handler);
  void startTimer(TimerId timer, std::uint64_t firstDelayNs, std::uint64_t intervalNs);

  [[noreturn]] void run();
  // Runs handlers until the wall-clock deadline (seconds since 1970).
  void runUntil(double deadlineWallSeconds);

  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

 private:
  MainQueue();
  ~MainQueue();
  struct Impl;
  Impl* impl_;
};

}  // namespace platform
