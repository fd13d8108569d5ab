#pragma once
// The last clean-up of guard and relay: removing the tap and the aggregate,
// which the audio system sometimes refuses for a moment.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/vocabulary.h"

namespace tavrin {

inline constexpr int kRemovalAttempts = 5;

// Calls removal until it returns normally, at most kRemovalAttempts times,
// with pause() between failed attempts (200 ms by default). Answers nothing
// on success, else the text of the last failure: a HelperError's "op" (empty
// when it has none) or another exception's what().
std::optional<std::string> removeWithRetries(const std::function<void()>& removal,
                                             const std::function<void()>& pause = {});

// removeWithRetries of every aggregate and tap with the identities, each
// attempt under the identities' locks, waiting at most a second for them: a
// run stuck while holding them must not keep the pair alive.
std::optional<std::string> removePairWithRetries(const std::string& aggregateUID, const hal::Uuid& tapUUID);

// How long a guard goes on trying while the audio system does not answer.
inline constexpr std::chrono::seconds kUnansweredRemovalPatience{180};

// removePairWithRetries, again and again while the failures are the audio
// system not answering (stopped, or too busy to take a call), for at most
// `patience`; an audio system that answers and still refuses ends it as the
// retries alone would.
std::optional<std::string> removePairOnceAnswered(const std::string& aggregateUID, const hal::Uuid& tapUUID,
                                                  std::chrono::milliseconds patience);

}  // namespace tavrin
