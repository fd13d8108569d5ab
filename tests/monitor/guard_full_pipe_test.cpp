// A host that keeps the guard's output pipe open but never reads it. Once the
// pipe is full the guard's lines have nowhere to go; it must still see the
// parent's death (or SIGTERM), clean up and exit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <sstream>
#include <thread>

#include "support/audio_state.h"
#include "support/full_pipe.h"
#include "support/helper_runs.h"
#include "support/identities.h"
#include "support/pipe_ends.h"
#include "support/server_fixture.h"
#include "support/spawn_with_pipes.h"

namespace monitortest {
using namespace testsupport;  // NOLINT(google-build-using-namespace)
namespace {

struct Ending {
  const char* name;
  bool parentDies;  // else SIGTERM
};

class GuardFullPipe : public ::testing::TestWithParam<Ending> {};

TEST_P(GuardFullPipe, AHostThatNeverReadsHoldsBackNeitherCleanUpNorExit) {
  TestServer sim;
  startSystem(sim);
  BackgroundProcess host("/bin/sleep", {"600"});
  testsupport::PipeEnds out = testsupport::makePipe();
  posix::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t guard = testsupport::spawnWithDescriptors(
      TAVRIN_HELPER_BIN, {"guard", "--parent-pid", std::to_string(host.pid())}, sim.env(),
      {devnull.get(), out.write.get(), devnull.get()}, true);
  devnull.reset();

  // The "guarding" line is there (left unread), then the pipe is filled.
  pollfd ready{out.read.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
  const std::size_t filled = fillPipe(out.write.get());
  ASSERT_GT(filled, 0u);
  out.write.reset();

  // Events whose lines cannot be written.
  for (int i = 0; i < 3; ++i) {
    sim.ctl({"set-default", "--output", "HDMIDisplayDevice"});
    sim.ctl({"set-default", "--output", "BuiltInSpeakerDevice"});
  }
  if (GetParam().parentDies) {
    host.signal(SIGKILL);
    EXPECT_TRUE(host.wait());
  } else {
    ::kill(guard, SIGTERM);
  }

  const std::optional<int> status = reapWithin(guard, 10);
  if (!status) {
    ::kill(guard, SIGKILL);
    ::waitpid(guard, nullptr, 0);
  }
  ASSERT_TRUE(status) << "the guard is still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::size_t left = GetParam().parentDies ? 0 : 1;
  EXPECT_EQ(deviceIDs(sim, kSystemUID).size(), left);
  EXPECT_EQ(tapIDs(sim, kSystemTap).size(), left);

  // The pipe holds the "guarding" line, the filling and nothing cut in two.
  const std::string bytes = readToEnd(out.read.get());
  out.read.reset();
  const std::size_t end = bytes.find('\n');
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(Json::parse(bytes.substr(0, end)).value("event", ""), "guarding");
  EXPECT_EQ(bytes.substr(end + 1, filled), std::string(filled, 'x'));
  std::istringstream rest(bytes.substr(end + 1 + filled));
  for (std::string line; std::getline(rest, line);) EXPECT_TRUE(Json::accept(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Endings, GuardFullPipe,
                         ::testing::Values(Ending{"ParentDies", true}, Ending{"Sigterm", false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace monitortest
