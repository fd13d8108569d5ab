#pragma once
// Threads that never take a signal. Signals reach the program through the
// main queue's signal sources; a thread that left, say, SIGTERM unblocked
// could take the delivery and the source would never see it.

#include <functional>
#include <thread>

namespace tavrin {

// Runs body on a new thread whose signal mask blocks every signal from its
// first instruction. The calling thread's mask is unchanged afterwards.
std::thread startSignalBlockedThread(std::function<void()> body);

}  // namespace tavrin
