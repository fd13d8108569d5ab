// status, run in this process, with every audio-system call it makes in view.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/entry.h"
#include "support/captured_fd.h"
#include "support/in_process.h"

namespace tapstest {
namespace {

using Commands = testsupport::InProcessTest;

// The command's exit status; its output is dropped.
int run(const std::vector<std::string>& arguments) {
  // Both captures last until the return value has been computed, so they cover everything the
  // command writes while it runs.
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  return tavrin::runCommandLine(arguments);
}

// Returns copies in call order, so the result stays usable after a later clearCalls().
std::vector<testsupport::AudioCall> writesAmong(const std::vector<testsupport::AudioCall>& calls) {
  std::vector<testsupport::AudioCall> writes;
  for (const auto& call : calls) {
    if (call.writes()) writes.push_back(call);
  }
  return writes;
}

TEST_F(Commands, StatusMakesNoWriteAndTapMuteMakesOne) {
  ASSERT_EQ(run({"start-system"}), 0);
  EXPECT_FALSE(writesAmong(sim.calls()).empty()) << "start-system creates";

  // Limits the log to the next command; otherwise the writes start-system made would be counted
  // against status.
  sim.clearCalls();
  ASSERT_EQ(run({"status"}), 0);
  // Without this, the check for no writes would also pass on an empty log.
  EXPECT_FALSE(sim.calls().empty());
  // The message is evaluated only when the check fails, so front() is reached only when there is a
  // write to name.
  EXPECT_TRUE(writesAmong(sim.calls()).empty()) << "status wrote " << writesAmong(sim.calls()).front().call;

  sim.clearCalls();
  ASSERT_EQ(run({"tap-mute", "--mute", "muted-when-tapped"}), 0);
  const auto writes = writesAmong(sim.calls());
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_EQ(writes.front().call, "set");
  EXPECT_EQ(writes.front().selector, hal::kAudioTapPropertyDescription);
}

}  // namespace
}  // namespace tapstest
