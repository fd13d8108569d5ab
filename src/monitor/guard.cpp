#include "monitor/monitor_commands.h"

#include "app/not_available.h"

namespace tavrin {

void cmdGuard(const Options& /*options*/) { notAvailableYet("guard"); }

}  // namespace tavrin
