#pragma once
// The numbers a relay run is built on, derived once from the options.

#include <cstdint>

#include "app/options.h"
#include "app/vocabulary.h"

namespace tavrin {

struct RunParameters {
  double rate = 0;  // Hz
  hal::TapMuteBehavior muteMode = hal::TapMuteBehavior::muted;
  std::int64_t prebufferFrames = 0;
  std::int64_t ringRequest = 0;  // the ring's minimum capacity
  std::int64_t driftLimitFrames = 0;
  std::int64_t preSilenceNs = 0;     // how long to play silence before the tap is made
  std::int64_t statsIntervalNs = 0;  // at least the main queue's shortest timer period
};

// Throws HelperError::badArgs naming the option when a count or a duration is
// not finite or does not fit the signed 64-bit types it is used as (the parser
// bounds only the lower ends), or when the ring's capacity would be refused.
RunParameters runParameters(const Options& options);

}  // namespace tavrin
