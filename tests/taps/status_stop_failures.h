#pragma once
// status and stop meeting a failing audio system: the error they report, no
// status printed, and every removal still attempted, row by row on a fresh
// server of the engine under test.

#include "support/engine_under_test.h"

namespace tapstest {

void expectStatusStopFailures(testsupport::EngineUnderTest& engine);

}  // namespace tapstest
