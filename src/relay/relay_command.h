/*
 * Declares the relay's entry point, which never returns to its caller.
 */
#pragma once

#include "app/options.h"

namespace tavrin {

[[noreturn]] void cmdRelay(const Options& options);

}  // namespace tavrin
