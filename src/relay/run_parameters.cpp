#include "relay/run_parameters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "app/helper_error.h"
#include "platform/main_queue.h"
#include "relay/spsc_ring.h"
#include "taps/tap_building.h"

namespace tavrin {

namespace {

constexpr double kDefaultRate = 24000.0;
constexpr double kDriftFloorSeconds = 0.3;
constexpr std::int64_t kDriftPrebuffers = 3;

// x truncated toward zero, when that is a signed 64-bit value.
std::optional<std::int64_t> truncated(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const double whole = std::trunc(x);
  // -2^63 and 2^63 are exact doubles; the valid range is [-2^63, 2^63).
  if (whole < -0x1p63 || whole >= 0x1p63) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

std::int64_t countOrRefuse(double x, std::string_view option) {
  const std::optional<std::int64_t> count = truncated(x);
  if (!count) throw HelperError::badArgs(std::string(option) + " is too large");
  return *count;
}

}  // namespace

RunParameters runParameters(const Options& options) {
  RunParameters p;
  p.rate = options.rate.value_or(kDefaultRate);

  p.muteMode = options.muteGiven ? muteBehavior(options.mute) : hal::TapMuteBehavior::muted;

  // The rate alone first, so that a huge rate is not blamed on the durations.
  const std::int64_t driftFloor = countOrRefuse(p.rate * kDriftFloorSeconds, "--rate");

  p.prebufferFrames =
      std::max<std::int64_t>(0, countOrRefuse(p.rate * options.prebufferMs / 1000.0, "--prebuffer-ms"));
  if (p.prebufferFrames > std::numeric_limits<std::int64_t>::max() / kDriftPrebuffers) {
    throw HelperError::badArgs("--prebuffer-ms is too large");
  }
  p.driftLimitFrames = std::max(kDriftPrebuffers * p.prebufferFrames, driftFloor);

  p.ringRequest = countOrRefuse(p.rate * options.ringMs / 1000.0, "--ring-ms");
  if (!SPSCRing::capacityFor(p.ringRequest)) throw HelperError::badArgs("--ring-ms is too large");

  p.preSilenceNs = countOrRefuse(options.preSilenceMs * 1e6, "--pre-silence-ms");
  // The parser refuses shorter periods; a zero interval would fire only once.
  p.statsIntervalNs = std::max(static_cast<std::int64_t>(platform::kShortestTimerIntervalNs),
                               countOrRefuse(options.statsS * 1e9, "--stats-s"));
  return p;
}

}  // namespace tavrin
