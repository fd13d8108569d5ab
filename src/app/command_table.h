#pragma once
// The commands by name.

#include <string>

#include "app/options.h"

namespace tavrin {

// Runs the command with this exact name; an unknown name is badArgs.
void runCommand(const std::string& name, const Options& options);

}  // namespace tavrin
