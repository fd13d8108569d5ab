// The tap building blocks on the in-process audio system.

#include <gtest/gtest.h>

#include "support/audio_state.h"
#include "support/error_payloads.h"
#include "support/expect_helper_error.h"
#include "support/identities.h"
#include "support/in_process.h"
#include "taps/tap_building.h"

namespace tapstest {
namespace {

using namespace testsupport;  // NOLINT(google-build-using-namespace)
using TapBuilding = InProcessTest;

// The parse result is dereferenced unchecked, so callers must pass text that is a valid UUID.
hal::Uuid uuid(const std::string& text) { return *hal::Uuid::parse(text); }

// findTap gives the first of the ids findTaps would list, or nothing. The tap under kOtherTap sits
// between the two matches and has to be passed over without disturbing their order.
TEST_F(TapBuilding, FindTapsMatchesTheReportedUidInAnyLetterCaseInListOrder) {
  const std::uint32_t first = addTap(sim, kSystemTap, {"--uid-text", lower(kSystemTap)});
  addTap(sim, kOtherTap);
  const std::uint32_t second = addTap(sim, kSystemTap);
  EXPECT_EQ(tavrin::findTaps(uuid(kSystemTap)), (std::vector<hal::AudioObjectID>{first, second}));
  EXPECT_EQ(tavrin::findTap(uuid(lower(kSystemTap))), first);
  EXPECT_FALSE(tavrin::findTap(uuid(kMicTap)).has_value());
}

// makeAggregate is handed the tap's id so that it can remove the tap when creation fails, leaving
// the caller with neither half. The status nope counts as a permission error for this call, while
// stop reports it from destroy_aggregate as a plain status.
TEST_F(TapBuilding, AnAggregateThatCannotBeMadeTakesItsTapWithIt) {
  const hal::AudioObjectID tap =
      tavrin::makeTap(uuid(kSystemTap), "Tap", {}, true, false, hal::TapMuteBehavior::unmuted);
  // Shows that the tap existed before the failing call; otherwise the empty list at the end would
  // prove nothing.
  ASSERT_EQ(tapIDs(sim, kSystemTap), std::vector<std::uint32_t>{tap});
  fault(sim, {"--call", "create_aggregate", "--status", "nope"});
  try {
    tavrin::makeAggregate(kSystemName, kSystemUID, false, kSystemTap, false, tap);
    // Reached only if makeAggregate returns normally, in which case the checks in the catch block
    // would be skipped silently.
    ADD_FAILURE() << "no error raised";
  } catch (const tavrin::HelperError& error) {
    EXPECT_EQ(error.kind(), tavrin::HelperError::Kind::permission);
    EXPECT_EQ(error.text(), "create_aggregate");
  }
  const Json state = sim.state();
  EXPECT_TRUE(state.at("taps").empty());
  EXPECT_EQ(aggregateCount(state), 0U);
}

TEST_F(TapBuilding, DestroyIfExistsTriesEveryRemovalAndRaisesTheFirstFailure) {
  const std::uint32_t kept = addAggregate(sim, kSystemUID);
  addAggregate(sim, kSystemUID);
  addTap(sim, kSystemTap);
  addTap(sim, kSystemTap, {"--uid-text", lower(kSystemTap)});
  // Without --times the fault hits every attempt on this one aggregate, so it alone survives; the
  // other aggregate and both taps must be gone by the time the error is raised.
  fault(sim, {"--call", "destroy_aggregate", "--object", std::to_string(kept), "--status", "who?"});
  expectOsStatus([] { tavrin::destroyIfExists(kSystemUID, uuid(kSystemTap)); }, "destroy_aggregate", kWho);
  EXPECT_EQ(deviceIDs(sim, kSystemUID), std::vector<std::uint32_t>{kept});
  EXPECT_TRUE(tapIDs(sim, kSystemTap).empty());
}

TEST_F(TapBuilding, ResolvePidsSkipsDropsAndKeepsTheOrder) {
  const std::uint32_t a = addProcess(sim, 7101);
  const std::uint32_t b = addProcess(sim, 7102);
  // Repeats are not merged: 7102 is given twice and yields b twice. 0 and -4 vanish without being
  // listed as dropped, unlike the unknown 999999.
  const tavrin::ResolvedPids resolved = tavrin::resolvePids({7102, 0, 999999, -4, 7101, 7102});
  EXPECT_EQ(resolved.tapped, (std::vector<hal::AudioObjectID>{b, a, b}));
  EXPECT_EQ(resolved.dropped, (std::vector<std::int32_t>{999999}));

  // A lookup that fails is not treated as an unknown pid: the error is raised instead of 7101
  // being added to dropped.
  fault(sim, {"--call", "translate_pid", "--status", "stop", "--times", "1"});
  expectOsStatus([] { tavrin::resolvePids({7101}); }, "translate_pid", kStop);
}

}  // namespace
}  // namespace tapstest
