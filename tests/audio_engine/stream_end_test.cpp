// A stream the server ends by itself (here: the audio system goes away) is a
// configuration change. It runs in a child copy of this test binary, which
// has its own server to lose.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine_fixture.h"
#include "support/run_process.h"

namespace {

// Holds the process id of the server to stop. Its presence alone turns a run of this binary into
// the child.
constexpr const char* kChildVariable = "TAVRIN_ENGINE_TEST_SERVER_TO_STOP";

// Child: play, stop the server under the engine, report what followed.
void runChild(pid_t server) {
  using engine_test::Sine;
  auto sine = std::make_shared<Sine>();
  auto engine = platform::AudioEngine::create();
  engine->setSource(24000, engine_test::sineSource(sine));
  int handled = 0;
  bool runningInHandler = true;
  engine->setConfigurationChangeHandler([&] {
    ++handled;
    runningInHandler = engine->isRunning();
  });
  platform::EngineError error;
  nlohmann::json report;
  // Results go into the report instead of test assertions, since the child runs before the test
  // framework does; the parent checks them.
  report["started"] = engine->start(&error);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sine->calls < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(server, SIGTERM);
  engine_test::runMainQueueUntil([&] { return handled > 0; });
  // Keeps the queue running for another 0.3 s so that a second call of the handler would be
  // counted.
  engine_test::runMainQueueUntil([] { return false; }, 0.3);
  report["handled"] = handled;
  report["runningInHandler"] = runningInHandler;
  report["running"] = engine->isRunning();
  // With the server gone the start has to fail, and the parent compares the code it leaves in
  // `error`.
  report["restarted"] = engine->start(&error);
  report["restartCode"] = error.code;
  // The parent parses the whole standard output as JSON, so nothing else may be printed there. The
  // flush matters because _Exit does not flush streams.
  std::cout << report.dump() << std::endl;
}

// Initialized before main, so the child does its work and leaves before any test can run;
// otherwise it would run this test again and spawn children of its own. In an ordinary run the
// variable is unset and this is just false.
const bool childMode = [] {
  const char* server = std::getenv(kChildVariable);
  if (server == nullptr) return false;
  runChild(static_cast<pid_t>(std::atoi(server)));
  std::_Exit(0);
}();

TEST(ServerAudioEngine, AStreamTheServerEndsStopsTheEngineAndCallsTheHandlerOnce) {
  testsupport::TestServer server;
  testsupport::RunOptions options;
  options.env = server.env();
  // Added to the environment that leads the child to this server, so the one it plays on is the
  // one it stops.
  options.env[kChildVariable] = std::to_string(server.pid());
  const auto result = testsupport::runProcess(std::filesystem::read_symlink("/proc/self/exe"), {}, options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto report = nlohmann::json::parse(result.out);
  ASSERT_TRUE(report["started"]) << result.out;
  EXPECT_EQ(report["handled"], 1) << result.out;
  EXPECT_EQ(report["runningInHandler"], false);
  EXPECT_EQ(report["running"], false);
  EXPECT_EQ(report["restarted"], false);
  EXPECT_EQ(report["restartCode"], hal::kAudioHardwareNotRunningError);
}

}  // namespace
