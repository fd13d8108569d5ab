#pragma once
// Machines described as JSON. A profile is an object with these keys, all
// optional:
//
//   "devices":   [device, ...] in device-list order, each
//                {"uid": text (required), "name": text (default: the uid),
//                 "in": channels or [channels per stream, ...] (default 0),
//                 "out": likewise (default 2), "rate": Hz (default 48000),
//                 "mute": "main" | "channels" | "both" | "none" (default "none"),
//                 "volume": likewise, "muteSettable": bool (default true),
//                 "volumeSettable": bool (default true), "alive": bool (default true)}
//   "processes": [{"pid": n (required), "bundleID": text, "running": bool
//                 (default true), "output": bool (default false)}, ...]
//   "defaultOutput": uid or null (default: the first device with output channels)
//   "defaultInput":  uid or null (default: the first device with input channels)
//
// Unknown keys are errors, so that a misspelt key does not go unnoticed.

#include <nlohmann/json_fwd.hpp>

#include "server/model/machine.h"

namespace audio_server {

// Raises std::invalid_argument with a message for the user.
void loadProfile(Machine& machine, const nlohmann::json& profile);

// Built-in Speakers, Built-in Microphone, USB Headset and HDMI Display.
const nlohmann::json& defaultProfile();

}  // namespace audio_server
