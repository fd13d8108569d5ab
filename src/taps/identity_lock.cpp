#include "taps/identity_lock.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "app/helper_error.h"
#include "coreaudio/properties.h"
#include "platform/wait_budget.h"

namespace tavrin {

namespace {

// FNV-1a, 64 bits: stable across builds and runs, unlike std::hash. A
// collision only makes two unrelated runs take turns.
std::string hashText(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = kHex[hash & 0xF];
  return out;
}

std::string aggregateLockName(const std::string& aggregateUID) {
  return "aggregate-" + hashText(aggregateUID) + ".lock";
}

// The canonical text: taps match their UUID in any letter case.
std::string tapLockName(const hal::Uuid& tapUUID) { return "tap-" + hashText(tapUUID.text()) + ".lock"; }

using Clock = std::chrono::steady_clock;

void requireHeld(const platform::UserLock& lock) {
  if (lock.state() == platform::UserLock::State::unusable) {
    throw std::runtime_error("cannot take the identity lock: " + lock.problem());
  }
  // Waiting longer would only move the failure: report what an audio
  // system that stopped answering would make the first removal report.
  if (lock.state() == platform::UserLock::State::busy) {
    throw HelperError::osStatus(std::string(kGetProperty), kAudioHardwareNotRunningError);
  }
}

}  // namespace

IdentityLock::IdentityLock(const std::string& aggregateUID, const hal::Uuid& tapUUID)
    : IdentityLock(aggregateUID, tapUUID, platform::waitingDeadline()) {
  // What the wait took is gone from the budget: what is left runs to the same deadline.
  if (until_) {
    platform::limitWaiting(std::max(Clock::duration::zero(), *until_ - Clock::now()));
  }
  requireHeld(aggregate_);
  requireHeld(tap_);
}

IdentityLock::IdentityLock(const std::string& aggregateUID, const hal::Uuid& tapUUID,
                           std::chrono::milliseconds patience)
    : IdentityLock(aggregateUID, tapUUID, Clock::now() + patience) {}

IdentityLock::IdentityLock(const std::string& aggregateUID, const hal::Uuid& tapUUID,
                           std::optional<std::chrono::steady_clock::time_point> until)
    : until_(until), aggregate_(aggregateLockName(aggregateUID), until), tap_(tapLockName(tapUUID), until) {}

}  // namespace tavrin
