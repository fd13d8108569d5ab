#pragma once
// Every test binary runs with a runtime directory of its own: the lock files a
// helper (in this process or a child) makes, and a server it would start,
// land there and go with it, never in the user's $XDG_RUNTIME_DIR. A test
// that needs the audio-server socket names it itself.

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

class PrivateRuntime : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::string directory_;
};

// Registers PrivateRuntime with gtest; call before RUN_ALL_TESTS.
void usePrivateRuntime();

}  // namespace testsupport
