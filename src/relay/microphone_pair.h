#pragma once
// The relay's tap and aggregate: made at set-up, checked while the relay
// runs and made again when they are gone. The tap is what keeps the host's
// audio off the speakers, so "intact" means a tap with the identities covers
// this process and mutes it as the relay asked.

#include <sys/types.h>

#include <optional>
#include <string>

#include "app/helper_error.h"
#include "app/options.h"
#include "app/vocabulary.h"

namespace tavrin {

struct MicrophonePair {
  AudioObjectID tap = kAudioObjectUnknown;
  AudioObjectID aggregate = kAudioObjectUnknown;
  bool adopted = false;
  std::string adoptFailed;  // why adoption fell back to creation; empty when it was not asked
};

// Removes whatever carries the identities, then makes a tap on `self` alone
// and the aggregate around it.
MicrophonePair makeMicrophonePair(const Options& options, const hal::Uuid& uuid, AudioObjectID self,
                                  hal::TapMuteBehavior mute);

// Another live process a tap with the UUID is pointed at: a relay that holds
// the identities. Taps that cannot be read, and processes that have ended,
// hold nothing.
std::optional<pid_t> otherHolder(const hal::Uuid& uuid);

// The refusal of a relay whose identities another one holds.
HelperError heldByAnother();

enum class PairState { intact, tapGone, tapUnmuted, aggregateGone, heldByAnother, unanswered };

struct PairCheck {
  PairState state = PairState::unanswered;
  AudioObjectID self = kAudioObjectUnknown;  // this process's audio object, 0 while it has none
  AudioObjectID tap = kAudioObjectUnknown;   // the covering tap; with tapUnmuted, the one that does not mute
  AudioObjectID aggregate = kAudioObjectUnknown;
};

// Where the pair stands for this process; never throws (a failed read is
// `unanswered`).
PairCheck checkMicrophonePair(const Options& options, const hal::Uuid& uuid, hal::TapMuteBehavior mute);

// The snake_case word the relay's events carry.
std::string pairStateText(PairState state);

}  // namespace tavrin
