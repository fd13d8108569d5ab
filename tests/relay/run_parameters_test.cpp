/*
 * Checks how options become frame counts, nanosecond durations and a mute mode, and which values
 * are refused. Tests change single fields of a default Options, so each row shows only what
 * differs from the default run. Frame counts are a duration times the rate, cut to whole frames,
 * and the drift limit is the larger of three prebuffers and 0.3 s. A value that does not fit must
 * raise a badArgs error that names the option at fault.
 */
#include "relay/run_parameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/helper_error.h"
#include "relay/spsc_ring.h"

namespace {

using hal::TapMuteBehavior;
using tavrin::HelperError;
using tavrin::Options;
using tavrin::runParameters;

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares false with everything, so a test for "above the limit" alone would let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Options with(const std::function<void(Options&)>& change) {
  Options options;
  change(options);
  return options;
}

TEST(RunParameters, DefaultsGiveThe24kHzRun) {
  const tavrin::RunParameters p = runParameters(Options{});
  EXPECT_EQ(p.rate, 24000.0);
  EXPECT_EQ(p.muteMode, TapMuteBehavior::muted);
  // 120 ms at 24000 frames a second.
  EXPECT_EQ(p.prebufferFrames, 2880);
  EXPECT_EQ(p.ringRequest, 48000);
  // The request stays as computed, and the ring does the rounding up to a power of two.
  EXPECT_EQ(tavrin::SPSCRing::capacityFor(p.ringRequest), 65536);
  // Three prebuffers, 3 * 2880 = 8640, exceed the 0.3 s floor of 7200.
  EXPECT_EQ(p.driftLimitFrames, 8640);
  EXPECT_EQ(p.preSilenceNs, 200'000'000);
  EXPECT_EQ(p.statsIntervalNs, 5'000'000'000);
}

TEST(RunParameters, FrameCountsFollowTheRateAndTruncate) {
  struct Case {
    std::string name;
    Options options;
    std::int64_t prebuffer;
    std::int64_t ring;
    std::int64_t driftLimit;
  };
  // At 44100, 10.01 ms is 441.441 frames and 100.001 ms is 4410.0441, so both lose their fraction;
  // three prebuffers make only 1323, so the floor of 13230 applies. At a rate of 1, the 0.12 s
  // prebuffer and the 0.3 s floor both truncate to 0.
  const std::vector<Case> cases{
      {"no prebuffer: the drift limit is 0.3 s", with([](Options& o) { o.prebufferMs = 0; }), 0, 48000, 7200},
      {"48 kHz", with([](Options& o) { o.rate = 48000.0; }), 5760, 96000, 17280},
      {"fractions truncate toward zero", with([](Options& o) {
         o.rate = 44100.0;
         o.prebufferMs = 10.01;
         o.ringMs = 100.001;
       }),
       441, 4410, 13230},
      {"a long prebuffer sets the drift limit", with([](Options& o) { o.prebufferMs = 1000; }), 24000, 48000,
       72000},
      {"a rate below one frame per 0.3 s", with([](Options& o) { o.rate = 1.0; }), 0, 2, 0},
  };
  for (const Case& c : cases) {
    const tavrin::RunParameters p = runParameters(c.options);
    EXPECT_EQ(p.prebufferFrames, c.prebuffer) << c.name;
    EXPECT_EQ(p.ringRequest, c.ring) << c.name;
    EXPECT_EQ(p.driftLimitFrames, c.driftLimit) << c.name;
  }
}

TEST(RunParameters, MuteModeIsMutedUnlessAnotherWordWasGiven) {
  struct Case {
    bool given;
    std::string word;
    TapMuteBehavior mode;
  };
  // The first row carries a word but marks it as not given, so the word is ignored. The last row
  // shows that an unknown word means unmuted and raises no error.
  const std::vector<Case> cases{
      {false, "unmuted", TapMuteBehavior::muted},
      {true, "unmuted", TapMuteBehavior::unmuted},
      {true, "muted", TapMuteBehavior::muted},
      {true, "muted-when-tapped", TapMuteBehavior::mutedWhenTapped},
      {true, "anything", TapMuteBehavior::unmuted},
  };
  for (const Case& c : cases) {
    Options options;
    options.mute = c.word;
    options.muteGiven = c.given;
    EXPECT_EQ(runParameters(options).muteMode, c.mode) << c.given << " " << c.word;
  }
}

TEST(RunParameters, DurationsBecomeNanoseconds) {
  const tavrin::RunParameters p = runParameters(with([](Options& o) {
    o.preSilenceMs = 0;
    // This is a thousandth of a nanosecond, which would truncate to 0 without the floor.
    o.statsS = 1e-12;
  }));
  EXPECT_EQ(p.preSilenceNs, 0);
  // Never below the main queue's floor (and never 0, which would fire once).
  EXPECT_EQ(p.statsIntervalNs, 1'000'000);
  EXPECT_EQ(runParameters(with([](Options& o) { o.statsS = 0.25; })).statsIntervalNs, 250'000'000);
}

TEST(RunParameters, RefusesCountsAndDurationsThatDoNotFit) {
  struct Case {
    Options options;
    std::string message;
  };
  // Signed 64 bits end near 9.22e18. A prebuffer of 2e17 ms is 4.8e18 frames, which fits, but its
  // triple of 1.44e19 does not. A ring of 4.9e16 ms is about 1.18e18 frames, just over 2^60. With
  // a rate of 4e19 the 0.3 s floor is 1.2e19 frames, and the error names the rate although the
  // ring would be too large as well. Durations of 1e13 ms and 1e10 s are both 1e19 ns.
  const std::vector<Case> cases{
      {with([](Options& o) { o.rate = 1e300; }), "--rate is too large"},
      {with([](Options& o) { o.rate = kInf; }), "--rate is too large"},
      {with([](Options& o) { o.rate = kNaN; }), "--rate is too large"},
      {with([](Options& o) { o.prebufferMs = 1e300; }), "--prebuffer-ms is too large"},
      {with([](Options& o) { o.prebufferMs = kNaN; }), "--prebuffer-ms is too large"},
      // Fits 64 bits, but three times it (the drift limit) does not.
      {with([](Options& o) { o.prebufferMs = 2e17; }), "--prebuffer-ms is too large"},
      {with([](Options& o) { o.ringMs = 1e300; }), "--ring-ms is too large"},
      {with([](Options& o) { o.ringMs = kInf; }), "--ring-ms is too large"},
      // 2^60 + a little frames: a ring that would need a capacity of 2^61.
      {with([](Options& o) { o.ringMs = 4.9e16; }), "--ring-ms is too large"},
      {with([](Options& o) {
         o.rate = 4e19;
         o.prebufferMs = 0;
         o.ringMs = 100;
       }),
       "--rate is too large"},
      {with([](Options& o) { o.preSilenceMs = 1e13; }), "--pre-silence-ms is too large"},
      {with([](Options& o) { o.preSilenceMs = kInf; }), "--pre-silence-ms is too large"},
      {with([](Options& o) { o.statsS = 1e10; }), "--stats-s is too large"},
      {with([](Options& o) { o.statsS = kNaN; }), "--stats-s is too large"},
  };
  for (const Case& c : cases) {
    try {
      runParameters(c.options);
      // Reached only when nothing was thrown; an exception of another type leaves the test body
      // and fails it.
      ADD_FAILURE() << "accepted, expected " << c.message;
    } catch (const HelperError& error) {
      EXPECT_EQ(error.kind(), HelperError::Kind::badArgs) << c.message;
      EXPECT_EQ(error.text(), c.message);
    }
  }
}

TEST(RunParameters, AcceptsTheLargestValuesThatFit) {
  // 2^60 frames exactly: the largest ring there can be.
  const tavrin::RunParameters ring = runParameters(with([](Options& o) {
    // At 1000 frames a second one millisecond is one frame, so ringMs is the frame count itself,
    // and a double holds 2^60 exactly.
    o.rate = 1000.0;
    o.ringMs = 0x1p60;
  }));
  EXPECT_EQ(ring.ringRequest, std::int64_t{1} << 60);
  // About 292 years of nanoseconds.
  EXPECT_EQ(runParameters(with([](Options& o) { o.statsS = 9.2e9; })).statsIntervalNs,
            9'200'000'000'000'000'000);
}

}  // namespace
