#pragma once
// Threads besides the main thread. Each blocks every signal from its first
// instruction, so a signal meant for the main queue's sources (or a default
// action) never lands on it. Any thread may start one.

#include <functional>
#include <thread>

namespace platform {

std::thread startSignalBlockedThread(std::function<void()> body);

}  // namespace platform
