#pragma once
// relay's set-up meeting a failing audio system, as a host meets it: the exit
// status, the one error line, and an audio system left as it was before the
// run (or, when the clean-up itself was made to fail, exactly what it could
// not remove). Each row runs on a fresh server of the engine under test.

#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/engine_under_test.h"
#include "support/server_control.h"

namespace relaytest {

using Faults = std::vector<std::vector<std::string>>;

struct SetupFailure {
  std::string name;
  Faults faults;  // each the flags of one `ctl fail`
  std::vector<std::string> extra;
  int exitCode;
  std::string errorLine;
  // What a failing clean-up could not remove.
  std::size_t leftTaps = 0;
  std::size_t leftAggregates = 0;
};

const std::vector<SetupFailure>& relaySetupFailures();
std::string relaySetupFailureName(const ::testing::TestParamInfo<SetupFailure>& row);

void expectRelaySetupFailure(testsupport::EngineUnderTest& engine, const SetupFailure& row);

// What a run may leave changed without leaving anything behind: the losses a
// device counted while the run played (a loaded machine makes some).
nlohmann::json withoutLosses(nlohmann::json state);

// The machine once the processes a run made have gone (the server sees a
// process end through its handle; give it a few seconds), losses left out.
nlohmann::json settledState(const testsupport::ServerControl& server, const nlohmann::json& before);

}  // namespace relaytest
