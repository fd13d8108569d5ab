#pragma once
// The system aggregate's nominal rate as set-nominal-rate, status and a running
// watch see it, when rates are set on the aggregate and on other devices of the
// engine under test. Where the audio system runs every device at one rate, the
// aggregate follows a rate set on any device; elsewhere each keeps its own.

#include "support/engine_under_test.h"

namespace monitortest {

void expectAggregateRatesFollowTheSystem(testsupport::EngineUnderTest& engine);

}  // namespace monitortest
