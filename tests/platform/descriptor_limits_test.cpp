// The long-running commands under a low descriptor limit (ulimit -n), as a
// host with few descriptors to spare starts them. Whatever limit they meet,
// each ends with JSON only: before its first event an error line and its
// status; a relay that wrote "ready" ends as every relay does, its pair
// removed and "stopped" written. Nothing aborts, nothing is left behind.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/audio_state.h"
#include "support/background_process.h"
#include "support/helper_runs.h"
#include "support/identities.h"
#include "support/run_process.h"
#include "support/server_fixture.h"

namespace {

using nlohmann::json;
using testsupport::ProcessResult;

// The helper under `ulimit -n limit`, as a shell would start it.
ProcessResult helperWithLimit(const testsupport::TestServer& sim, int limit, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"",
                             TAVRIN_HELPER_BIN});
  testsupport::RunOptions options;
  options.env = sim.env();
  options.timeoutSeconds = 30;
  return testsupport::runProcess("/bin/sh", args, options);
}

std::vector<json> lines(const std::string& out) {
  std::vector<json> parsed;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) parsed.push_back(json::parse(line, nullptr, false));
  return parsed;
}

// A process that has ended: the guard's parent is gone from the start.
pid_t endedProcess() {
  testsupport::BackgroundProcess gone("/bin/true", {});
  gone.wait();
  return gone.pid();
}

struct Command {
  const char* name;
  std::vector<std::string> args;  // "PARENT": a process that has ended
  const char* firstEvent;
  const char* lastEvent;
  std::string uid;  // the pair it removes once running, when it has one
  std::string tap;
  bool hostMakesThePair;  // else the command makes it itself
};

class DescriptorLimit : public ::testing::TestWithParam<Command> {};

TEST_P(DescriptorLimit, EveryLimitEndsInJsonWithNothingLeftBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their runtimes need descriptors of their own (to load, and to check
  // memory), so at these limits they fail before or beside the helper.
  GTEST_SKIP() << "not under a sanitizer";
#endif
  const Command& command = GetParam();
  testsupport::TestServer sim;
  int failedAt = 0, workedAt = 0;
  std::vector<std::string> args = command.args;
  for (auto& arg : args) {
    if (arg == "PARENT") arg = std::to_string(endedProcess());
  }
  for (int limit = 4; limit <= 24; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    if (command.hostMakesThePair) testsupport::startSystem(sim);
    const ProcessResult result = helperWithLimit(sim, limit, args);
    ASSERT_EQ(result.termSignal, 0) << result.err;
    const std::vector<json> out = lines(result.out);
    for (const json& line : out) EXPECT_TRUE(line.is_object()) << result.out;
    if (out.empty()) {
      const json error = testsupport::expectError(result, result.exitCode);
      EXPECT_GE(result.exitCode, 2) << result.err;
      EXPECT_TRUE(error.contains("code")) << result.err;
      failedAt = limit;
    } else {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(out.front().value("event", ""), command.firstEvent) << result.out;
      EXPECT_EQ(out.back().value("event", ""), command.lastEvent) << result.out;
      if (workedAt == 0) workedAt = limit;
    }
    // A guard that never started guards nothing; the host's pair is still there.
    if (out.empty() && command.hostMakesThePair) testsupport::runOk(sim, {"stop"});
    if (!command.uid.empty()) {
      const json state = sim.state();
      EXPECT_TRUE(testsupport::devicesIn(state, command.uid).empty()) << "its pair was left";
      EXPECT_TRUE(testsupport::tapsIn(state, command.tap).empty()) << "its tap was left";
    }
  }
  // The range spans both outcomes, so each was staged.
  EXPECT_GT(failedAt, 0);
  EXPECT_GT(workedAt, 0);
  std::cout << command.name << ": last failing limit " << failedAt << ", first working " << workedAt << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DescriptorLimit,
    ::testing::Values(Command{"Watch", {"watch", "--seconds", "0.3"}, "watching", "done", {}, {}, false},
                      Command{"Guard", {"guard", "--parent-pid", "PARENT"}, "guarding", "destroyed",
                              testsupport::kSystemUID, testsupport::kSystemTap, true},
                      Command{"Relay", {"relay", "--mic", "--pre-silence-ms", "20"}, "ready", "stopped",
                              testsupport::kMicUID, testsupport::kMicTap, false}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
