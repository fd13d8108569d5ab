#pragma once
// Real-time scheduling for the threads that keep audio time (a device clock,
// a render thread): under SCHED_FIFO a machine busy with ordinary work delays
// them by microseconds instead of by whole time slices. The system grants it
// to root, or up to RLIMIT_RTPRIO; refused, the thread runs on as before.
// Children forked by the thread start with ordinary scheduling again.

namespace posix {

// Priorities, highest first: the clock must be able to preempt the render
// threads it waits for.
inline constexpr int kClockPriority = 20;
inline constexpr int kRenderPriority = 15;

// The calling thread asks for SCHED_FIFO at `priority` (clamped to what the
// policy and RLIMIT_RTPRIO allow); true when granted.
bool requestRealTime(int priority);

// The calling thread runs under SCHED_FIFO.
bool runsRealTime();

}  // namespace posix
