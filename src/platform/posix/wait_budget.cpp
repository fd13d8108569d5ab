/*
 * Keeps one process-wide allowance of waiting time in two atomics: setting a limit arms it,
 * charges shrink it, and readers get the remainder or a deadline, or nothing while unlimited.
 */
#include "platform/wait_budget.h"

#include <atomic>
#include <cstdint>

namespace platform {

namespace {

std::atomic<bool> limited{false};
std::atomic<std::int64_t> leftNs{0};

}  // namespace

void limitWaiting(std::chrono::nanoseconds total) {
  leftNs.store(total.count(), std::memory_order_relaxed);
  // Stored after the total, with release, so an acquire load that sees true also sees that total.
  limited.store(true, std::memory_order_release);
}

void unlimitWaiting() { limited.store(false, std::memory_order_release); }

std::optional<std::chrono::nanoseconds> waitingLeft() {
  if (!limited.load(std::memory_order_acquire)) return std::nullopt;
  const std::int64_t left = leftNs.load(std::memory_order_relaxed);
  // Overspending leaves a negative count, which reads as 0.
  return std::chrono::nanoseconds(left > 0 ? left : 0);
}

std::optional<std::chrono::steady_clock::time_point> waitingDeadline() {
  const auto left = waitingLeft();
  if (!left) return std::nullopt;
  return std::chrono::steady_clock::now() + *left;
}

void chargeWaiting(std::chrono::nanoseconds spent) {
  if (spent.count() > 0) leftNs.fetch_sub(spent.count(), std::memory_order_relaxed);
}

}  // namespace platform
