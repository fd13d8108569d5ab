// A host that keeps watch's output pipe open but never reads it: the lines
// that do not fit are dropped, and watch still ends when its time is up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <sstream>

#include "support/full_pipe.h"
#include "support/helper_runs.h"
#include "support/pipe_ends.h"
#include "support/server_fixture.h"
#include "support/spawn_with_pipes.h"

namespace monitortest {
using namespace testsupport;  // NOLINT(google-build-using-namespace)
namespace {

struct Filling {
  const char* name;
  bool beforeStart;  // else once "watching" is there
};

class WatchFullPipe : public ::testing::TestWithParam<Filling> {};

TEST_P(WatchFullPipe, EndsWhenItsTimeIsUpAndCutsNoLine) {
  constexpr double kSeconds = 3;
  TestServer sim;
  testsupport::PipeEnds out = testsupport::makePipe();
  std::size_t filled = GetParam().beforeStart ? fillPipe(out.write.get()) : 0;
  posix::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const auto started = std::chrono::steady_clock::now();
  const pid_t watch = spawnWithDescriptors(TAVRIN_HELPER_BIN, {"watch", "--seconds", "3"}, sim.env(),
                                           {devnull.get(), out.write.get(), devnull.get()}, true);
  devnull.reset();
  if (!GetParam().beforeStart) {
    pollfd ready{out.read.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    filled = fillPipe(out.write.get());
  }
  ASSERT_GT(filled, 0u);
  out.write.reset();

  // Changes whose lines have nowhere to go.
  for (int i = 0; i < 20; ++i) {
    sim.ctl({"set-default", "--output", i % 2 == 0 ? "HDMIDisplayDevice" : "BuiltInSpeakerDevice"});
  }

  const std::optional<int> status = reapWithin(watch, 15);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!status) {
    ::kill(watch, SIGKILL);
    ::waitpid(watch, nullptr, 0);
  }
  ASSERT_TRUE(status) << "watch ran on past its time";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_GE(took, kSeconds - 0.1);
  std::cout << "watch --seconds 3 under a full pipe ended after " << took << " s\n";

  // Whatever got in is whole lines around the filling.
  const std::string bytes = readToEnd(out.read.get());
  const std::size_t fill = bytes.find(std::string(filled, 'x'));
  ASSERT_NE(fill, std::string::npos);
  std::istringstream rest(bytes.substr(0, fill) + bytes.substr(fill + filled));
  for (std::string line; std::getline(rest, line);) EXPECT_TRUE(Json::accept(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Fillings, WatchFullPipe,
                         ::testing::Values(Filling{"BeforeItStarts", true}, Filling{"OnceItWatches", false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace monitortest
