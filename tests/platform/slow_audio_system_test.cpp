// An audio system that answers every call, each just inside the per-call
// bound: a command's calls share one budget, so it still ends in bounded
// time, reports 'stop', and lets go of the identities' lock for the next run.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "hal/audio_codes.h"
#include "support/helper_runs.h"
#include "support/recording_proxy.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"
#include "support/server_fixture.h"

namespace {

using nlohmann::json;

// Under the helper's 3 s per call, so no single call gives up.
constexpr std::chrono::milliseconds kAnswerDelay{2500};

TEST(SlowAudioSystem, ACommandEndsWithinItsBudgetAndTheNextRunIsNotHeld) {
  testsupport::TestServer sim;
  testsupport::ScratchDir runtime;
  const testsupport::RecordingProxy slow(sim.socketPath(), kAnswerDelay);
  double longest = 0;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"}, {"start-system"}, {"stop"}, {"watch", "--seconds", "3"}}) {
    SCOPED_TRACE(args.front());
    testsupport::RunOptions options;
    options.env = {{"TAVRIN_AUDIO_SERVER_SOCKET", slow.path()}, {"XDG_RUNTIME_DIR", runtime.path()}};
    options.timeoutSeconds = 120;
    const auto start = std::chrono::steady_clock::now();
    const testsupport::ProcessResult result = testsupport::runProcess(TAVRIN_HELPER_BIN, args, options);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    longest = std::max(longest, took);
    std::cout << args.front() << " against the slow server: " << took << " s\n";
    ASSERT_EQ(result.termSignal, 0) << "the run never ended";
    EXPECT_LT(took, 20) << "its calls were bounded one by one only";
    const json error = testsupport::expectError(result, 4);
    EXPECT_EQ(error.value("osstatus", 0), hal::kAudioHardwareNotRunningError) << error;
  }
  std::cout << "longest command against a server answering in " << kAnswerDelay.count()
            << " ms per call: " << longest << " s\n";

  // A listing's few trips fit in the budget: it answers, slowly.
  {
    testsupport::RunOptions options;
    options.env = {{"TAVRIN_AUDIO_SERVER_SOCKET", slow.path()}, {"XDG_RUNTIME_DIR", runtime.path()}};
    options.timeoutSeconds = 120;
    const json listed =
        testsupport::expectOk(testsupport::runProcess(TAVRIN_HELPER_BIN, {"list-devices"}, options));
    EXPECT_EQ(listed.size(), 4U) << listed;
  }

  // None of them kept the identities: a run against the quick server goes through at once.
  testsupport::RunOptions options;
  options.env = {{"TAVRIN_AUDIO_SERVER_SOCKET", sim.socketPath()}, {"XDG_RUNTIME_DIR", runtime.path()}};
  const auto start = std::chrono::steady_clock::now();
  testsupport::expectOk(testsupport::runProcess(TAVRIN_HELPER_BIN, {"start-system"}, options));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
}

}  // namespace
