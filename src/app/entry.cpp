#include "app/entry.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/command_table.h"
#include "app/constants.h"
#include "app/failure_report.h"
#include "app/helper_error.h"
#include "app/json_line.h"
#include "app/options.h"
#include "app/utf8.h"
#include "platform/wait_budget.h"

namespace tavrin {

namespace {

// What one command may spend waiting on the audio system, its calls and the
// identity locks together: a run that would take longer reports 'stop'.
// Ten times a single call's bound (3 s) is far beyond what a healthy system
// needs (a start-system takes a few milliseconds of waiting) and still short
// enough for a host to give up on.
constexpr std::chrono::seconds kCommandWaitBudget{10};

// The budget for the length of one command (tests run several in one process).
class CommandWaitBudget {
 public:
  CommandWaitBudget() { platform::limitWaiting(kCommandWaitBudget); }
  ~CommandWaitBudget() { platform::unlimitWaiting(); }
  CommandWaitBudget(const CommandWaitBudget&) = delete;
  CommandWaitBudget& operator=(const CommandWaitBudget&) = delete;
};

bool isHelpWord(std::string_view word) { return word == "help" || word == "--help" || word == "-h"; }

void writeUsage(int fd) {
  std::string text(usage);
  text += '\n';
  writeAll(fd, text);
}

}  // namespace

int runCommandLine(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    const int status = reportError(HelperError::badArgs("missing command"));
    writeUsage(STDERR_FILENO);
    return status;
  }
  const std::string& name = arguments.front();
  if (isHelpWord(name)) {
    writeUsage(STDOUT_FILENO);
    return 0;
  }
  // Option errors win over an unknown name. Neither is thrown: a static
  // executable's first throw is costly and these are the cheap paths.
  Options options;
  if (std::optional<std::string> failure = parseInto({arguments.begin() + 1, arguments.end()}, options)) {
    return reportError(HelperError::badArgs(std::move(*failure)));
  }
  const CommandFunction command = findCommand(name);
  if (command == nullptr) return reportError(HelperError::badArgs("unknown command '" + name + "'"));
  try {
    const CommandWaitBudget budget;
    command(options);
    return 0;
  } catch (...) {
    return reportFailure();
  }
}

void helperMain(int argc, char** argv) {
  int status = 0;
  try {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(decodeUtf8Lossy(argv[i]));
    status = runCommandLine(arguments);
  } catch (...) {
    status = reportFailure();
  }
  std::exit(status);
}

}  // namespace tavrin
