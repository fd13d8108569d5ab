#pragma once
// Starting a program with pipes on its three standard descriptors.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SpawnedProcess {
  pid_t pid = -1;
  int in = -1;   // write end of its standard input
  int out = -1;  // read end of its standard output
  int err = -1;  // read end of its standard error
};

// This process's environment with the entries set (value) or unset (nullopt), as NAME=VALUE.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes);

// Throws std::runtime_error when the program cannot be started. With cleanSignals
// the program starts as from a fresh shell: nothing blocked, every disposition default.
SpawnedProcess spawnWithPipes(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::optional<std::string>>& env,
                              bool cleanSignals);

}  // namespace testsupport
