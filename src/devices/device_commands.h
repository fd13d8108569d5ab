/*
 * Declares the commands that list and set audio devices, and the helpers they share: requireDevice
 * turns --uid into an ID, deviceDict and muteDict build the JSON.
 */
#pragma once
// list-processes, list-devices, set-default-output, set-nominal-rate,
// get-mute, set-mute.

#include "app/json.h"
#include "app/options.h"
#include "app/vocabulary.h"

namespace tavrin {

void cmdListProcesses();
void cmdListDevices();
Json deviceDict(AudioObjectID device, AudioObjectID defaultOut, AudioObjectID defaultIn);

AudioObjectID requireDevice(const Options& options);
Json muteDict(AudioObjectID device);
void cmdSetDefaultOutput(const Options& options);
void cmdSetNominalRate(const Options& options);
void cmdSetMute(const Options& options);

}  // namespace tavrin
