#pragma once
// The time one command may spend waiting on the audio system: every call,
// connect and server start, and the wait for another run's identity lock,
// draw on one budget. A server that answers each call just inside the
// per-call bound then still cannot stretch a command without end. Any thread.

#include <chrono>
#include <optional>

namespace platform {

// From now on waiting may take `total` more, all waits together.
void limitWaiting(std::chrono::nanoseconds total);
// Waits are bounded only each on its own (the long-running commands once set up).
void unlimitWaiting();
// What is left (never negative); nullopt when there is no limit.
std::optional<std::chrono::nanoseconds> waitingLeft();
// The end of a wait starting now: now + waitingLeft(), or nullopt without a limit.
std::optional<std::chrono::steady_clock::time_point> waitingDeadline();
void chargeWaiting(std::chrono::nanoseconds spent);

}  // namespace platform
