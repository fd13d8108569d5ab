#pragma once
// A process tap's description, as a plain value.

#include <cstdint>
#include <string>
#include <vector>

#include "hal/audio_types.h"
#include "hal/uuid.h"

namespace hal {

enum class TapMuteBehavior : std::int32_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };

struct TapDescription {
  std::string name;
  Uuid uuid;
  std::vector<AudioObjectID> processes;
  bool exclusive = false;
  bool mixdown = true;
  bool mono = false;
  bool isPrivate = false;
  TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;

  bool operator==(const TapDescription&) const = default;
};

}  // namespace hal
