#include "devices/device_commands.h"

#include "app/not_available.h"

namespace tavrin {

AudioObjectID requireDevice(const Options& /*options*/) { notAvailableYet("get-mute"); }
Json muteDict(AudioObjectID /*device*/) { notAvailableYet("get-mute"); }
void cmdSetDefaultOutput(const Options& /*options*/) { notAvailableYet("set-default-output"); }
void cmdSetNominalRate(const Options& /*options*/) { notAvailableYet("set-nominal-rate"); }
void cmdSetMute(const Options& /*options*/) { notAvailableYet("set-mute"); }

}  // namespace tavrin
