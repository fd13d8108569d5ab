/*
 * Scans the command lines under /proc for a text, and stops the matching processes by signalling
 * the result of one scan and then scanning again until nothing matches or time runs out.
 */
#include "support/processes_mentioning.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace testsupport {

std::set<pid_t> processesMentioning(const std::string& text) {
  std::set<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline");
    // Arguments are separated by NUL bytes here, so a text with a space in it does not match
    // across two arguments.
    const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) found.insert(std::stoi(name));
  }
  return found;
}

void stopProcessesMentioning(const std::string& text) {
  for (const pid_t pid : processesMentioning(text)) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A process that has ended but was not reaped has an empty command line, so it counts as gone.
  while (!processesMentioning(text).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
