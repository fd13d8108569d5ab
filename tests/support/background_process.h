#pragma once
// A program left running in the background as a host would run it: pipes on
// all three standard descriptors, its output read one line at a time.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posix/unique_fd.h"
#include "support/run_process.h"

namespace testsupport {

class BackgroundProcess {
 public:
  // env entries are set (value) or unset (nullopt) on top of this process's environment.
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env = {});
  // Kills the process (SIGKILL) when it is still running, then reaps it.
  ~BackgroundProcess();

  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output without its line feed; no value at end of
  // output or when no whole line came within the timeout.
  std::optional<std::string> readLine(double timeoutSeconds = 10);

  void writeInput(std::string_view bytes);
  void closeInput();
  void signal(int signo) const;

  // Waits for the end of the process and of its output. The result holds the
  // standard output not yet read as lines and all of standard error; no value
  // when the process is still running at the timeout.
  std::optional<ProcessResult> wait(double timeoutSeconds = 10);

 private:
  // Reads what is available on stdout/stderr, waiting at most timeoutMs; false when nothing came.
  bool pump(int timeoutMs);
  bool reap(bool block);

  pid_t pid_ = -1;
  posix::UniqueFd in_;
  posix::UniqueFd out_;
  posix::UniqueFd err_;
  std::string outBuffer_;
  std::string errBuffer_;
  std::optional<int> status_;
};

}  // namespace testsupport
