/*
 * Removes an aggregate and tap pair in three layers: an inner loop retries a removal and turns
 * whatever it throws into text, a wrapper runs the pair's removal in that loop under the
 * identities' locks, and an outer loop repeats such rounds while the audio system does not answer.
 * An empty result means success in all three.
 */
#include "taps/removal_retries.h"

#include <unistd.h>

#include <chrono>
#include <exception>

#include "app/constants.h"
#include "app/helper_error.h"
#include "coreaudio/properties.h"
#include "platform/audio_system.h"
#include "taps/identity_lock.h"
#include "taps/tap_building.h"

namespace tavrin {

namespace {

constexpr useconds_t kPauseUs = 200'000;
constexpr std::chrono::milliseconds kLockPatience{1000};
constexpr useconds_t kUnansweredPauseUs = 500'000;

// Only the not-running status counts as silence; any other error is still an answer.
bool answers() {
  std::uint32_t size = 0;
  return platform::getPropertyDataSize(systemObject, addr(kAudioHardwarePropertyDevices), &size) !=
         kAudioHardwareNotRunningError;
}

}  // namespace

std::optional<std::string> removeWithRetries(const std::function<void()>& removal,
                                             const std::function<void()>& pause) {
  std::string failure;
  for (int attempt = 1; attempt <= kRemovalAttempts; ++attempt) {
    try {
      removal();
      return std::nullopt;
    } catch (const HelperError& error) {  // before its base, std::exception
      failure = error.op();
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "unknown failure";
    }
    // No pause follows the last failure: five attempts make four pauses, 800 ms by default.
    if (attempt == kRemovalAttempts) break;
    if (pause) {
      pause();
    } else {
      ::usleep(kPauseUs);
    }
  }
  // An empty text here is still a failure; only nullopt means success.
  return failure;
}

std::optional<std::string> removePairWithRetries(const std::string& aggregateUID, const hal::Uuid& tapUUID) {
  return removeWithRetries([&] {
    // Taken anew for each attempt, so the pauses are spent unlocked.
    const IdentityLock lock(aggregateUID, tapUUID, kLockPatience);
    destroyIfExists(aggregateUID, tapUUID);
  });
}

std::optional<std::string> removePairOnceAnswered(const std::string& aggregateUID, const hal::Uuid& tapUUID,
                                                  std::chrono::milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto failure = removePairWithRetries(aggregateUID, tapUUID);
    // The deadline is checked between rounds only, so one round is certain to run.
    if (!failure || answers() || std::chrono::steady_clock::now() >= end) return failure;
    ::usleep(kUnansweredPauseUs);
  }
}

}  // namespace tavrin
