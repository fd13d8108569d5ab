#pragma once
// Runs the helper against a private audio system and reads its one line.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sim_fixture.h"

namespace devices_test {

using Json = nlohmann::json;

// Exit 0, nothing on standard error, exactly one line on standard output.
inline Json runOk(const testsupport::SimServer& sim, const std::vector<std::string>& args) {
  const auto result = sim.helper(args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(!result.out.empty() && result.out.find('\n') == result.out.size() - 1) << result.out;
  return Json::parse(result.out, nullptr, false);
}

// The error object of a failed run; checks the exit status and that nothing reached standard output.
inline Json runFailing(const testsupport::SimServer& sim, const std::vector<std::string>& args,
                       int exitCode) {
  const auto result = sim.helper(args);
  EXPECT_EQ(result.exitCode, exitCode) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(!result.err.empty() && result.err.find('\n') == result.err.size() - 1) << result.err;
  const Json line = Json::parse(result.err, nullptr, false);
  return line.contains("error") ? line["error"] : Json();
}

inline Json badArgs(const std::string& message) {
  return {{"code", "bad_args"}, {"op", "parse"}, {"osstatus", 0}, {"message", message}};
}

// The device's entry in `ctl state`.
inline Json deviceState(const testsupport::SimServer& sim, const std::string& uid) {
  const Json state = sim.state();
  for (const auto& device : state["devices"]) {
    if (device["uid"] == uid) return device;
  }
  ADD_FAILURE() << "no device " << uid;
  return Json::object();
}

inline std::uint32_t deviceId(const testsupport::SimServer& sim, const std::string& uid) {
  return deviceState(sim, uid).value("id", 0U);
}

inline void inject(const testsupport::SimServer& sim, std::vector<std::string> args) {
  args.insert(args.begin(), "fail");
  sim.ctl(args);
}

}  // namespace devices_test
