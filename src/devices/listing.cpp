#include "devices/device_commands.h"

#include "app/not_available.h"

namespace tavrin {

void cmdListProcesses() { notAvailableYet("list-processes"); }
void cmdListDevices() { notAvailableYet("list-devices"); }

}  // namespace tavrin
