#pragma once
// What another process costs, read from /proc: for tests that check a server
// stays idle or keeps its descriptors under pressure.

#include <sys/types.h>

namespace testsupport {

// utime + stime of a process, in clock ticks.
long cpuTicks(pid_t pid);

// Descriptors the process holds open now.
long openDescriptors(pid_t pid);

}  // namespace testsupport
