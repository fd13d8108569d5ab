#pragma once
// One private audio system for the whole test binary, reached in-process:
// the platform client finds it through TAVRIN_AUDIO_SIM_SOCKET, which must be
// set before the first platform call.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/helper_error.h"
#include "support/sim_fixture.h"

namespace coreaudio_test {

inline testsupport::SimServer& sim() {
  static testsupport::SimServer server;
  static const bool pointed = [] {
    ::setenv("TAVRIN_AUDIO_SIM_SOCKET", server.socketPath().c_str(), 1);
    return true;
  }();
  (void)pointed;
  return server;
}

inline std::uint32_t deviceId(const std::string& uid) {
  const auto state = sim().state();
  for (const auto& device : state["devices"]) {
    if (device["uid"] == uid) return device["id"].get<std::uint32_t>();
  }
  ADD_FAILURE() << "no device " << uid;
  return 0;
}

// `ctl fail` with the arguments given.
inline void inject(std::vector<std::string> args) {
  args.insert(args.begin(), "fail");
  sim().ctl(args);
}

// The call must raise osStatus(op, status).
inline void expectOsStatus(const std::function<void()>& call, const std::string& op, std::int32_t status) {
  try {
    call();
    ADD_FAILURE() << "no error raised; expected " << op;
  } catch (const tavrin::HelperError& error) {
    EXPECT_EQ(error.kind(), tavrin::HelperError::Kind::osStatus);
    EXPECT_EQ(error.text(), op);
    EXPECT_EQ(error.status(), status);
  }
}

class OnPrivateSim : public ::testing::Test {
 protected:
  void SetUp() override { sim().ctl({"clear-faults"}); }
  void TearDown() override { sim().ctl({"clear-faults"}); }
};

}  // namespace coreaudio_test
