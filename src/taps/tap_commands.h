#pragma once
// start-system, status, stop, tap-mute, tap-processes.

#include <cstdint>
#include <optional>
#include <vector>

#include "app/json.h"
#include "app/options.h"
#include "app/vocabulary.h"

namespace tavrin {

void cmdStartSystem(const Options& options);
Json statusDict(const Options& options);
void cmdStop(const Options& options);
void cmdTapMute(const Options& options);
void cmdTapProcesses(const Options& options);

struct TapRetarget {
  std::int64_t before = 0;
  std::int64_t after = 0;
  double ms = 0;
};
// What else a re-targeting write changes, verified by the same read-back.
struct TapShape {
  std::optional<bool> exclusive;
  std::optional<bool> mono;
};
TapRetarget setTapProcesses(AudioObjectID tap, const std::vector<AudioObjectID>& processes,
                            std::optional<hal::TapMuteBehavior> mute, const TapShape& shape = {});

}  // namespace tavrin
