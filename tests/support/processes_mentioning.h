#pragma once
// Servers a test had started for it (by the helper's autostart), found by
// the private socket path on their command line.

#include <sys/types.h>

#include <set>
#include <string>

namespace testsupport {

// PIDs of the processes whose command line mentions text.
std::set<pid_t> processesMentioning(const std::string& text);

// SIGTERM to each of them, then up to ten seconds for them to go.
void stopProcessesMentioning(const std::string& text);

}  // namespace testsupport
