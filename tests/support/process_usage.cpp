/*
 * Samples counters of a process from its entries under /proc. Each call opens its source afresh
 * and keeps nothing, so a test takes two samples and compares them to see what the process used in
 * between.
 */
#include "support/process_usage.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace testsupport {

long cpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; fields count from its end.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // The first field after the name is number 3, the state, so i follows the numbering of proc(5):
  // 14 is utime and 15 is stime.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long openDescriptors(pid_t pid) {
  std::error_code error;
  long count = 0;
  // A failed open or step sets error and ends the loop, so a directory that cannot be opened gives
  // 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

namespace {

// The number of a "Key:  value [kB]" line of /proc/PID/status; -1 when absent.
long statusNumber(pid_t pid, const std::string& key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    // rfind from position 0 matches at the start of the line only, so "voluntary_ctxt_switches" is
    // not found inside "nonvoluntary_ctxt_switches". stol skips the blanks after the colon and
    // stops before "kB".
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

long residentKiB(pid_t pid) { return statusNumber(pid, "VmRSS"); }

long peakResidentKiB(pid_t pid) { return statusNumber(pid, "VmHWM"); }

long contextSwitches(pid_t pid) {
  return statusNumber(pid, "voluntary_ctxt_switches") + statusNumber(pid, "nonvoluntary_ctxt_switches");
}

}  // namespace testsupport
