#pragma once
// The commands by name.

#include <string_view>

#include "app/options.h"

namespace tavrin {

using CommandFunction = void (*)(const Options&);

// The command with exactly this name, or nullptr.
CommandFunction findCommand(std::string_view name);

}  // namespace tavrin
