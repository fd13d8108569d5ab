#include "taps/identity_lock.h"

#include <cstdint>
#include <string_view>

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

}  // namespace

IdentityLock::IdentityLock(const std::string& aggregateUID, const hal::Uuid& tapUUID,
                           std::optional<std::chrono::milliseconds> patience)
    : aggregate_(aggregateLockName(aggregateUID), patience), tap_(tapLockName(tapUUID), patience) {}

}  // namespace tavrin
