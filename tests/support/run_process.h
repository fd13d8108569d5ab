#pragma once
// Runs a program as a host would: pipes on all three standard descriptors.

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  std::string out;
  std::string err;
  int exitCode = -1;   // when the process exited
  int termSignal = 0;  // when a signal ended it
};

struct RunOptions {
  std::string input;                                      // written to standard input, then closed
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  double timeoutSeconds = 30;                             // then SIGKILL; the result says so
  std::set<int> closed;                                   // standard descriptors left closed
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const RunOptions& options = {});

}  // namespace testsupport
