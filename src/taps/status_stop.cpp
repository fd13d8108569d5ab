#include "taps/tap_commands.h"

#include "app/not_available.h"

namespace tavrin {

Json statusDict(const Options& /*options*/) { notAvailableYet("status"); }
void cmdStop(const Options& /*options*/) { notAvailableYet("stop"); }

}  // namespace tavrin
