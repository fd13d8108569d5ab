/*
 * One daemon is started before the first test and lent out by freshDaemon(), which restarts it for
 * each call after the first. A start that fails is kept as text and thrown at whoever asks for the
 * daemon.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "pipewire/pipewire_environment.h"

namespace pwtest {

namespace {

std::unique_ptr<testsupport::PrivatePipeWire> instance;
std::string startFailure;
bool used = false;

class PrivatePipeWireEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      instance = std::make_unique<testsupport::PrivatePipeWire>();
    } catch (const std::exception& failure) {
      // Each test fails with this: a failed environment would only skip them.
      startFailure = failure.what();
    }
  }
  // Ends the daemon while main() still runs, not during static destruction.
  void TearDown() override { instance.reset(); }
};

}  // namespace

testsupport::PrivatePipeWire& freshDaemon() {
  if (!instance) throw std::runtime_error("no private PipeWire: " + startFailure);
  if (used) {
    instance->stop();
    instance->start();
  }
  used = true;
  return *instance;
}

bool eventually(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tried before the clock, so it runs at least once even with a bound of 0, and
  // a slow done() can overrun the bound.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::unique_ptr<testsupport::TestServer> pipewireServer(testsupport::PrivatePipeWire& pw) {
  return testsupport::TestServer::launched({{"--engine", "pipewire"}, pw.env()});
}

}  // namespace pwtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new pwtest::PrivatePipeWireEnvironment);
  return RUN_ALL_TESTS();
}
