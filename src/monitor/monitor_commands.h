#pragma once
// watch and guard.

#include "app/options.h"

namespace tavrin {

void cmdWatch(const Options& options);
[[noreturn]] void cmdGuard(const Options& options);

}  // namespace tavrin
