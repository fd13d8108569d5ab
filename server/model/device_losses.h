#pragma once
// Audio that a device's period lost on its way, as the engine counts it; only
// grows. `ctl state` shows it per device as "losses".

#include <cstdint>

namespace audio_server {

struct DeviceLosses {
  // Players' frames dropped for arriving after their period had played, or
  // further ahead than the device keeps.
  std::uint64_t lateFrames = 0;
  std::uint64_t earlyFrames = 0;
  // Periods the device's clock fell too far behind to play at all.
  std::uint64_t skippedPeriods = 0;
  // An aggregate's frames that recorders got as silence because its taps'
  // audio had not come in time, once it had started to flow.
  std::uint64_t dryFrames = 0;
  // Taps' frames an aggregate dropped because more waited than it keeps.
  std::uint64_t overflowFrames = 0;
};

}  // namespace audio_server
