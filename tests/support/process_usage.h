#pragma once
// What another process costs, read from /proc: for tests that check a server
// stays idle, keeps its descriptors or its memory under pressure.

#include <sys/types.h>

namespace testsupport {

// utime + stime of a process, in clock ticks.
long cpuTicks(pid_t pid);

// Descriptors the process holds open now.
long openDescriptors(pid_t pid);

// Resident memory in KiB: now (VmRSS), and the most it has held (VmHWM).
long residentKiB(pid_t pid);
long peakResidentKiB(pid_t pid);

// Times its main thread has left the CPU: each wakeup of a sleeping loop counts.
long contextSwitches(pid_t pid);

}  // namespace testsupport
