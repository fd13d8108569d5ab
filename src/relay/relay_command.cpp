#include "relay/relay_command.h"

#include "app/not_available.h"

namespace tavrin {

void cmdRelay(const Options& /*options*/) { notAvailableYet("relay"); }

}  // namespace tavrin
