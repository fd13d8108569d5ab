#pragma once
// start-system meeting a failing audio system: the step it reports and what
// it leaves, row by row on a fresh server of the engine under test.

#include "support/engine_under_test.h"

namespace tapstest {

void expectStartSystemFailures(testsupport::EngineUnderTest& engine);

}  // namespace tapstest
