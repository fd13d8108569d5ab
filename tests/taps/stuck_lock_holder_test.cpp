// A run that holds the identities' lock and does not let go, as hosts met
// it: one stopped with SIGSTOP, and one whose host never reads its result.
// The runs after it on those identities end in bounded time: they fail as
// against an audio system that does not answer, or, once the holder has
// only its line left to write, succeed.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "hal/audio_codes.h"
#include "support/audio_state.h"
#include "support/background_process.h"
#include "support/full_pipe.h"
#include "support/helper_runs.h"
#include "support/identities.h"
#include "support/pipe_ends.h"
#include "support/private_server_test.h"
#include "support/spawn_with_pipes.h"
#include "support/stopped_server.h"

namespace tapstest {
using namespace testsupport;  // NOLINT(google-build-using-namespace)
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class StuckLockHolder : public PrivateServerTest {
 protected:
  StuckLockHolder() : runtime_(sim.directory() + "/runtime") { ::mkdir(runtime_.c_str(), 0700); }

  std::map<std::string, std::optional<std::string>> env() const {
    auto env = sim.env();
    env["XDG_RUNTIME_DIR"] = runtime_;
    return env;
  }

  ProcessResult run(const std::vector<std::string>& args) const {
    RunOptions options;
    options.env = env();
    options.timeoutSeconds = 60;
    return runProcess(TAVRIN_HELPER_BIN, args, options);
  }

  // True once both lock files exist and another process holds each.
  bool locksHeld() const {
    const std::filesystem::path directory = runtime_ + "/tavrin-audio-helper";
    int held = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
      const posix::UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
      if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) ++held;
    }
    return held == 2;
  }

  bool waitUntilLocksHeld() const {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (locksHeld()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  const std::string runtime_;
};

TEST_F(StuckLockHolder, AStoppedHolderMakesTheOthersFailWithStopInBoundedTime) {
  std::unique_ptr<BackgroundProcess> holder;
  {
    // The holder takes the locks, then waits on the stopped server; it is stopped there.
    const Stopped server(sim.pid());
    holder = std::make_unique<BackgroundProcess>(TAVRIN_HELPER_BIN, std::vector<std::string>{"start-system"},
                                                 env());
    ASSERT_TRUE(waitUntilLocksHeld());
    ::kill(holder->pid(), SIGSTOP);
  }
  double longest = 0;
  for (const char* command : {"start-system", "stop"}) {
    SCOPED_TRACE(command);
    const auto start = Clock::now();
    const ProcessResult result = run({command});
    const double took = secondsSince(start);
    longest = std::max(longest, took);
    ASSERT_EQ(result.termSignal, 0) << "the run never ended";
    const Json error = expectError(result, 4);
    EXPECT_EQ(error.value("op", ""), "get_property") << error;
    EXPECT_EQ(error.value("osstatus", 0), hal::kAudioHardwareNotRunningError) << error;
    EXPECT_LT(took, 20) << "waited far past its budget";
  }
  std::cout << "longest wait behind a stopped lock holder: " << longest << " s\n";
  // Nothing was touched while the holder had the identities.
  EXPECT_TRUE(devices(kSystemUID).empty());
  EXPECT_TRUE(locksHeld());

  ::kill(holder->pid(), SIGCONT);
  ASSERT_TRUE(holder->wait(30)) << "the holder never ended once continued";
  expectOk(run({"start-system"}));
}

TEST_F(StuckLockHolder, AHolderWhoseHostDoesNotReadHasLetGoBeforeItWrites) {
  PipeEnds out = makePipe();
  const std::size_t filled = fillPipe(out.write.get());
  ASSERT_GT(filled, 0u);
  posix::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t blocked = spawnWithDescriptors(TAVRIN_HELPER_BIN, {"start-system"}, env(),
                                             {devnull.get(), out.write.get(), devnull.get()}, true);
  devnull.reset();
  out.write.reset();
  // It has made its pair and is blocked writing the line about it.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && devices(kSystemUID).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(reapWithin(blocked, 0)) << "it ended without writing into the full pipe";

  const auto start = Clock::now();
  const Json second = expectOk(run({"start-system"}));
  std::cout << "a start-system beside a holder blocked on its pipe took " << secondsSince(start) << " s\n";
  expectOk(run({"stop"}));

  // Read, the blocked run writes its line, which names the pair it made then.
  const std::string bytes = readToEnd(out.read.get());
  const std::optional<int> status = reapWithin(blocked, 20);
  if (!status) ::kill(blocked, SIGKILL);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const Json first = Json::parse(bytes.substr(filled), nullptr, false);
  ASSERT_TRUE(first.is_object()) << bytes.substr(filled);
  EXPECT_NE(first.value("aggregateDeviceID", 0), second.value("aggregateDeviceID", 0));
}

}  // namespace
}  // namespace tapstest
