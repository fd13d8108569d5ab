#include "taps/tap_commands.h"

#include "app/not_available.h"

namespace tavrin {

void cmdTapMute(const Options& /*options*/) { notAvailableYet("tap-mute"); }
void cmdTapProcesses(const Options& /*options*/) { notAvailableYet("tap-processes"); }

}  // namespace tavrin
