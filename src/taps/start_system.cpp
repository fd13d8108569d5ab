#include "taps/tap_commands.h"

#include "app/not_available.h"

namespace tavrin {

void cmdStartSystem(const Options& /*options*/) { notAvailableYet("start-system"); }

}  // namespace tavrin
