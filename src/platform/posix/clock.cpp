/*
 * Reads the system's uptime and calendar clocks, and scales nanosecond counts to milliseconds.
 */
#include "platform/clock.h"

#include <cmath>
#include <ctime>

namespace platform {

std::uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

double wallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// For 1234567 ns the division gives 123.4567, which rounds to 123 and returns 1.23.
double roundedMs(std::uint64_t ns) { return std::round(static_cast<double>(ns) / 10000.0) / 100.0; }

}  // namespace platform
