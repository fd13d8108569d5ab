#pragma once
// Finding, creating and removing process taps and the aggregates around them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/options.h"
#include "app/vocabulary.h"

namespace tavrin {

struct TapFormat {
  double rate = 0;
  std::int64_t channels = 0;
};

// Taps whose reported UID equals the UUID ignoring letter case, in tap-list order.
std::vector<AudioObjectID> findTaps(const hal::Uuid& uuid);
std::optional<AudioObjectID> findTap(const hal::Uuid& uuid);

// Removes every aggregate with the UID, then every tap with the UUID; always
// attempts every removal and throws the first error met.
void destroyIfExists(const std::string& aggregateUID, const hal::Uuid& tapUUID);

AudioObjectID makeTap(const hal::Uuid& uuid, const std::string& name,
                      const std::vector<AudioObjectID>& processes, bool exclusive, bool isPrivate,
                      hal::TapMuteBehavior mute, bool mono = false);

// The aggregate dictionary makeAggregate passes to the audio system.
Json aggregateDescription(const std::string& name, const std::string& uid, bool isPrivate,
                          const std::string& tapUID, bool autostart);

// On failure destroys tapObject first, so the caller is left with neither.
AudioObjectID makeAggregate(const std::string& name, const std::string& uid, bool isPrivate,
                            const std::string& tapUID, bool autostart, AudioObjectID tapObject);

TapFormat tapFormat(AudioObjectID tap);
// A device's nominal sample rate; empty when it cannot be read.
std::optional<double> nominalRate(AudioObjectID device);
hal::TapDescription getTapDescription(AudioObjectID tap);

// PIDs below 1 are skipped; a PID without a process object is dropped.
// Raises osStatus("translate_pid", s).
struct ResolvedPids {
  std::vector<AudioObjectID> tapped;
  std::vector<std::int32_t> dropped;
};
ResolvedPids resolvePids(const std::vector<std::int32_t>& pids);

// Options.tapUUID parsed; badUUID with the text unchanged otherwise.
hal::Uuid tapUUID(const Options& options);

hal::TapMuteBehavior muteBehavior(std::string_view word);

}  // namespace tavrin
