#include "monitor/monitor_commands.h"

#include "app/not_available.h"

namespace tavrin {

void cmdWatch(const Options& /*options*/) { notAvailableYet("watch"); }

}  // namespace tavrin
