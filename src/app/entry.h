#pragma once
// The process entry: help words, parse-before-dispatch, the one failure handler.

#include <string>
#include <vector>

namespace tavrin {

// Runs one command line (the arguments after the program path, already
// decoded) and returns the exit status. guard and relay end the process
// themselves and do not come back here unless they fail during set-up.
int runCommandLine(const std::vector<std::string>& arguments);

// The program: decodes argv (invalid UTF-8 becomes U+FFFD), runs it, exits.
[[noreturn]] void helperMain(int argc, char** argv);

}  // namespace tavrin
