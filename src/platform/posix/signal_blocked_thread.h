#pragma once
// A thread that blocks every signal from its first instruction, so a signal
// meant for the main queue's sources (or a default action) never lands on it.

#include <functional>
#include <thread>

namespace platform {

std::thread startSignalBlockedThread(std::function<void()> body);

}  // namespace platform
