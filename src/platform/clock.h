#pragma once
// Time sources: monotonic uptime in nanoseconds and wall-clock seconds.

#include <cstdint>

namespace platform {

std::uint64_t monotonicNs();

// Seconds since 1970-01-01 00:00 UTC, with fraction.
double wallSeconds();

// Milliseconds with two decimals: ns / 10000 rounded half away from zero, / 100.
double roundedMs(std::uint64_t ns);

}  // namespace platform
