#pragma once
// tap-mute and tap-processes meeting a failing audio system: the step they
// report, and the tap, if any, left exactly as it was, row by row on a fresh
// server of the engine under test.

#include "support/engine_under_test.h"

namespace tapstest {

void expectTapRetargetFailures(testsupport::EngineUnderTest& engine);

}  // namespace tapstest
