#pragma once
// A private audio system, the long-running helper commands run in the
// background as a host runs them, and their event lines read one at a time.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/background_process.h"
#include "support/sim_fixture.h"

namespace monitortest {

using Json = nlohmann::json;
using testsupport::BackgroundProcess;
using testsupport::ProcessResult;
using testsupport::SimServer;

inline const std::string kSystemUID = "com.tavrinapp.systemaudio.aggregate";
inline const std::string kSystemTap = "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913";

// The helper left running against the server.
inline std::unique_ptr<BackgroundProcess> startHelper(const SimServer& sim,
                                                      const std::vector<std::string>& args) {
  return std::make_unique<BackgroundProcess>(TAVRIN_HELPER_BIN, args, sim.env());
}

// The next line, parsed; fails the test on a timeout, the end of output or a line that is no JSON.
inline Json nextLine(BackgroundProcess& process, double timeoutSeconds = 10) {
  const std::optional<std::string> line = process.readLine(timeoutSeconds);
  if (!line) {
    ADD_FAILURE() << "no line within " << timeoutSeconds << " s";
    return Json();
  }
  Json parsed = Json::parse(*line, nullptr, false);
  if (parsed.is_discarded()) ADD_FAILURE() << "not JSON: " << *line;
  return parsed;
}

// Lines are read until the one with this event; the ones passed over are dropped.
inline Json nextEvent(BackgroundProcess& process, std::string_view event, double timeoutSeconds = 10) {
  for (int skipped = 0; skipped < 100; ++skipped) {
    Json line = nextLine(process, timeoutSeconds);
    if (line.is_null() || line.value("event", "") == event) return line;
  }
  ADD_FAILURE() << "no \"" << event << "\" line";
  return Json();
}

inline std::vector<std::uint32_t> deviceIDs(const SimServer& sim, const std::string& uid) {
  std::vector<std::uint32_t> ids;
  const Json state = sim.state();
  for (const Json& device : state.at("devices")) {
    if (device.at("uid") == uid) ids.push_back(device.at("id").get<std::uint32_t>());
  }
  return ids;
}

inline std::vector<std::uint32_t> tapIDs(const SimServer& sim, const std::string& uuid) {
  std::vector<std::uint32_t> ids;
  const Json state = sim.state();
  for (const Json& tap : state.at("taps")) {
    if (tap.at("uid") == uuid) ids.push_back(tap.at("id").get<std::uint32_t>());
  }
  return ids;
}

// The system-audio tap and aggregate, made as the host makes them.
inline void startSystem(const SimServer& sim) {
  const ProcessResult result = sim.helper({"start-system"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_EQ(deviceIDs(sim, kSystemUID).size(), 1u);
  ASSERT_EQ(tapIDs(sim, kSystemTap).size(), 1u);
}

}  // namespace monitortest
