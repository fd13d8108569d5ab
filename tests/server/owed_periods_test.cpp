// A late clock plays the periods it missed, giving players a moment to answer
// requests that went out during the catch-up.
#include "server/engines/sim/owed_periods.h"

#include <gtest/gtest.h>

namespace {

using audio_server::OwedPeriods;
using namespace std::chrono_literals;

TEST(OwedPeriods, PeriodsBeyondTheBoundAreSkippedAndReported) {
  OwedPeriods owed;
  EXPECT_EQ(owed.add(3), 0U);
  EXPECT_EQ(owed.owed(), 3U);
  EXPECT_EQ(owed.add(OwedPeriods::kMaxOwed), 3U);
  EXPECT_EQ(owed.owed(), OwedPeriods::kMaxOwed);
}

TEST(OwedPeriods, OnlyAPeriodWhoseRequestWentOutAMomentAgoWaitsForItsAnswer) {
  OwedPeriods owed;
  const auto t0 = OwedPeriods::Clock::now();
  owed.add(1);
  EXPECT_LE(owed.deadline(), t0) << "the first periods were asked for when their streams started";
  owed.played(t0);
  owed.add(1);
  EXPECT_LE(owed.deadline(), t0);
  owed.played(t0 + 10ms);

  // On time: the request for this period went out two periods ago.
  owed.add(1);
  EXPECT_EQ(owed.deadline(), t0 + OwedPeriods::kAnswerTime);
  owed.played(t0 + 20ms);

  // Late by four periods: the two after the first were asked for during this catch-up.
  owed.add(4);
  const auto late = t0 + 60ms;
  EXPECT_LE(owed.deadline(), late);
  owed.played(late);
  EXPECT_LE(owed.deadline(), late);
  owed.played(late);
  EXPECT_EQ(owed.deadline(), late + OwedPeriods::kAnswerTime);
  owed.played(late + 1ms);
  EXPECT_EQ(owed.deadline(), late + OwedPeriods::kAnswerTime);
  owed.played(late + 1ms);
  EXPECT_EQ(owed.owed(), 0U);
  owed.played(late + 2ms);
  EXPECT_EQ(owed.owed(), 0U) << "nothing owed, nothing played";
}

}  // namespace
