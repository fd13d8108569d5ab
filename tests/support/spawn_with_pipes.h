#pragma once
// Starting a program with pipes on its three standard descriptors.

#include <sys/types.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "posix/unique_fd.h"

namespace testsupport {

struct SpawnedProcess {
  pid_t pid = -1;
  posix::UniqueFd in;   // write end of its standard input (invalid when closed)
  posix::UniqueFd out;  // read end of its standard output (invalid when closed)
  posix::UniqueFd err;  // read end of its standard error (invalid when closed)
};

// This process's environment with the entries set (value) or unset (nullopt), as NAME=VALUE.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes);

// Starts the program with stdio[0..2] as its standard input, output and error
// (-1: the descriptor is closed in the program). Throws std::runtime_error
// when the program cannot be started. With cleanSignals the program starts as
// from a fresh shell: nothing blocked, every disposition default.
pid_t spawnWithDescriptors(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           std::array<int, 3> stdio, bool cleanSignals);

// As above with a pipe on each standard descriptor except those in `closed`.
SpawnedProcess spawnWithPipes(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::optional<std::string>>& env, bool cleanSignals,
                              const std::set<int>& closed = {});

}  // namespace testsupport
