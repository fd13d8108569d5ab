// The main queue runs in a forked child per test: the queue is a process-wide
// singleton and signal sources change the signal mask, so each case gets a
// fresh process and reports what happened as text on a pipe.

#include "platform/main_queue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/pipe_ends.h"

namespace {

using platform::MainQueue;

constexpr std::uint64_t kMs = 1'000'000;

int gReport = -1;  // the child's end of the result pipe

void say(const std::string& text) {
  const std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(gReport, line.data(), line.size());
}

[[noreturn]] void done(const std::string& text) {
  say(text);
  ::_exit(0);
}

struct ChildResult {
  std::string text;
  int exitCode = -1;
};

// Runs body in a child, then its queue for at most capSeconds; a handler ends the
// child with done(). Everything the child said comes back.
ChildResult inChild(const std::function<void()>& body, double capSeconds = 10,
                    const std::function<void(int readFd, pid_t child)>& whileRunning = {}) {
  testsupport::PipeEnds report = testsupport::makePipe();
  const pid_t child = ::fork();
  if (child == 0) {
    report.read.reset();
    gReport = report.write.get();
    body();
    MainQueue::main().runUntil(platform::wallSeconds() + capSeconds);
    say("cap reached");
    ::_exit(3);
  }
  report.write.reset();
  if (whileRunning) whileRunning(report.read.get(), child);
  ChildResult result;
  char buffer[4096];
  for (;;) {
    pollfd p{report.read.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>((capSeconds + 20) * 1000)) <= 0) {
      ::kill(child, SIGKILL);
      result.text += "parent gave up\n";
      break;
    }
    const ssize_t n = ::read(report.read.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    result.text.append(buffer, static_cast<std::size_t>(n));
  }
  report.read.reset();
  int status = 0;
  ::waitpid(child, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Reads one line the child said, waiting up to a few seconds.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 200) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

TEST(MainQueue, AsyncBlocksFromAnyThreadRunOnTheLoopThreadInPostingOrder) {
  const auto result = inChild([] {
    static std::vector<int> seen;
    static const auto loopThread = std::this_thread::get_id();
    static bool wrongThread = false;
    auto& queue = MainQueue::main();
    queue.async([] { seen.push_back(-1); });
    std::thread poster([&queue] {
      ::usleep(100'000);  // the loop is asleep by now: posting must wake it
      for (int i = 0; i < 2000; ++i) {
        queue.async([i] {
          wrongThread = wrongThread || std::this_thread::get_id() != loopThread;
          seen.push_back(i);
          // Posted from a handler: queued behind whatever is already there.
          if (i == 0) MainQueue::main().async([] { seen.push_back(10'000); });
        });
      }
      queue.async([] {
        MainQueue::main().async([] {
          std::vector<int> posted = seen;
          const auto nested = std::find(posted.begin(), posted.end(), 10'000);
          bool ordered = nested != posted.end() && nested - posted.begin() > 1;
          if (ordered) posted.erase(nested);
          ordered = ordered && posted.size() == 2001 && posted.front() == -1;
          for (int i = 0; ordered && i < 2000; ++i) ordered = posted[static_cast<std::size_t>(i) + 1] == i;
          done(std::string(ordered ? "ordered" : "out of order") + (wrongThread ? " wrong thread" : ""));
        });
      });
    });
    poster.detach();
  });
  EXPECT_EQ(result.text, "ordered\n");
  EXPECT_EQ(result.exitCode, 0);
}

TEST(MainQueue, TimersFireInDeadlineOrderAndRepeatAtTheirInterval) {
  const auto result = inChild([] {
    static std::string order;
    static int ticks = 0;
    auto& queue = MainQueue::main();
    queue.addTimer(300 * kMs, 0, [] { order += "C"; });
    queue.addTimer(100 * kMs, 0, [] { order += "A"; });
    queue.addTimer(200 * kMs, 0, [] { order += "B"; });
    queue.addTimer(0, 0, [] { order += "0"; });
    queue.addTimer(20 * kMs, 20 * kMs, [] {
      ++ticks;
      // A handler may add sources: a one-shot timer from inside a timer handler.
      if (ticks == 5) MainQueue::main().addTimer(1 * kMs, 0, [] { order += "n"; });
    });
    queue.addTimer(700 * kMs, 0, [] { done(order + " ticks>=20:" + (ticks >= 20 ? "yes" : "no")); });
  });
  // The nested timer lands between "0" and "C"; the one-shots never repeat.
  std::string order = result.text.substr(0, result.text.find(' '));
  EXPECT_EQ(order.size(), 5u) << result.text;
  std::string withoutNested = order;
  std::erase(withoutNested, 'n');
  EXPECT_EQ(withoutNested, "0ABC") << result.text;
  EXPECT_NE(order.find('n'), std::string::npos) << result.text;
  EXPECT_NE(result.text.find("ticks>=20:yes"), std::string::npos) << result.text;
}

TEST(MainQueue, AStoppedTimerFiresOnlyOnceStartedAndThenAtItsInterval) {
  const auto result = inChild([] {
    static int ticks = 0;
    static int beforeStart = -1;
    auto& queue = MainQueue::main();
    static const MainQueue::TimerId timer = queue.addStoppedTimer([] { ++ticks; });
    queue.addTimer(150 * kMs, 0, [] {
      beforeStart = ticks;
      MainQueue::main().startTimer(timer, 10 * kMs, 20 * kMs);
    });
    queue.addTimer(400 * kMs, 0, [] {
      done("before:" + std::to_string(beforeStart) + " after>=5:" + (ticks >= 5 ? "yes" : "no") +
           " after<=14:" + (ticks <= 14 ? "yes" : "no"));
    });
  });
  EXPECT_EQ(result.text, "before:0 after>=5:yes after<=14:yes\n");
  EXPECT_EQ(result.exitCode, 0);
}

TEST(MainQueue, SignalSourceSeesEveryLaterDeliveryButNotOnesLostWhileIgnored) {
  const auto result = inChild([] {
    static int usr1 = 0;
    static int term = 0;
    ::signal(SIGUSR1, SIG_IGN);
    ::kill(::getpid(), SIGUSR1);  // ignored and unblocked: discarded
    auto& queue = MainQueue::main();
    queue.addSignalSource(SIGUSR1, [] { ++usr1; });
    // SIGTERM keeps its default action until the source takes it over.
    queue.addSignalSource(SIGTERM, [] { ++term; });
    queue.addTimer(200 * kMs, 0, [] {
      say("before:" + std::to_string(usr1));
      ::kill(::getpid(), SIGUSR1);
      ::kill(::getpid(), SIGTERM);
    });
    queue.addTimer(400 * kMs, 0, [] { ::kill(::getpid(), SIGUSR1); });
    queue.addTimer(700 * kMs, 0,
                   [] { done("usr1:" + std::to_string(usr1) + " term:" + std::to_string(term)); });
  });
  EXPECT_EQ(result.text, "before:0\nusr1:2 term:1\n");
  EXPECT_EQ(result.exitCode, 0);
}

TEST(MainQueue, ProcessExitSourceFiresForAProcessThatIsNotAChild) {
  // The sleeper is the test's child, a sibling of the process running the queue.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto result = inChild(
      [sleeper] {
        MainQueue::main().addProcessExitSource(sleeper, [] { done("exited"); });
        say("ready");
      },
      10,
      [sleeper](int readFd, pid_t) {
        EXPECT_EQ(readLine(readFd), "ready");
        ::kill(sleeper, SIGKILL);
        ::waitpid(sleeper, nullptr, 0);
      });
  EXPECT_EQ(result.text, "exited\n");
  EXPECT_EQ(result.exitCode, 0);
}

TEST(MainQueue, ProcessExitSourceForAnAlreadyGonePidFiresAtOnce) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const auto result = inChild([gone] {
    static int fired = 0;
    MainQueue::main().addProcessExitSource(gone, [] { ++fired; });
    MainQueue::main().addTimer(300 * kMs, 0, [] { done("fired:" + std::to_string(fired)); });
  });
  EXPECT_EQ(result.text, "fired:1\n");
}

TEST(MainQueue, FdSourceReportsReadableDataAndStopsAfterHangUp) {
  const auto result = inChild([] {
    static testsupport::PipeEnds ends;
    static std::string received;
    static int calls = 0;
    ends = testsupport::makePipe();
    MainQueue::main().addFdSource(ends.read.get(), [] {
      ++calls;
      char buffer[64];
      const ssize_t n = ::read(ends.read.get(), buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    });
    std::thread writer([] {
      ::usleep(50'000);
      [[maybe_unused]] auto n = ::write(ends.write.get(), "hello", 5);
      ::usleep(50'000);
      ends.write.reset();
    });
    writer.detach();
    MainQueue::main().addTimer(600 * kMs, 0,
                               [] { done(received + " calls<5:" + (calls < 5 ? "yes" : "no")); });
  });
  EXPECT_EQ(result.text, "hello calls<5:yes\n");
}

TEST(MainQueue, RunUntilKeepsRunningHandlersAndReturnsAtItsDeadline) {
  const auto result = inChild(
      [] {
        static int ticks = 0;
        auto& queue = MainQueue::main();
        queue.addTimer(10 * kMs, 10 * kMs, [] { ++ticks; });
        const double start = platform::wallSeconds();
        queue.runUntil(start + 0.3);
        const double elapsed = platform::wallSeconds() - start;
        const int ticksAtDeadline = ticks;
        // A deadline in the past returns without waiting for anything.
        queue.runUntil(start);
        say(std::string("early:") + (elapsed < 0.3 ? "yes" : "no") + " late:" + (elapsed > 5 ? "yes" : "no") +
            " ticked:" + (ticksAtDeadline > 0 ? "yes" : "no") +
            " past:" + (ticks == ticksAtDeadline ? "returned" : "ran"));
        ::_exit(0);
      },
      10);
  EXPECT_EQ(result.text, "early:no late:no ticked:yes past:returned\n");
}

// A guard or relay may arm a one-shot timer per event for as long as it runs.
TEST(MainQueue, OneShotTimersGiveTheirDescriptorsBack) {
  const auto result = inChild([] {
    static int fired = 0;
    auto& queue = MainQueue::main();  // its own descriptors exist before the count
    // Timers only: sources the child inherited may open sockets meanwhile.
    static const auto openDescriptors = [] {
      int count = 0;
      for (int fd = 0; fd < 1024; ++fd) {
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        count += n > 0 && std::string(target) == "anon_inode:[timerfd]" ? 1 : 0;
      }
      return count;
    };
    static const int before = openDescriptors();
    for (int i = 0; i < 200; ++i) queue.addTimer(1 * kMs, 0, [] { ++fired; });
    queue.addTimer(300 * kMs, 0, [] {
      // This one too has given its descriptor back by the time it runs.
      done("fired:" + std::to_string(fired) + " extra:" + std::to_string(openDescriptors() - before));
    });
  });
  EXPECT_EQ(result.text, "fired:200 extra:0\n");
}

}  // namespace
