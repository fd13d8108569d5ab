#pragma once
// A process tap's description, as a plain value.

#include <algorithm>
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

// Whether the tap hears the process: an exclusive tap's list names those it leaves out.
inline bool tapCovers(const TapDescription& tap, AudioObjectID process) {
  const bool listed = std::find(tap.processes.begin(), tap.processes.end(), process) != tap.processes.end();
  return tap.exclusive ? !listed : listed;
}

}  // namespace hal
