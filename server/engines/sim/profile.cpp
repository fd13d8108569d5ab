/*
 * Fills a Machine from a JSON profile in a fixed order: the top-level keys are checked, devices
 * are added, then processes, and last the two defaults are chosen. The defaults must follow the
 * devices, since they are looked up among those the machine already holds. Input of the wrong
 * shape raises std::invalid_argument. The built-in profile has the same JSON form and can be
 * passed to the loader as it is.
 */
#include "server/engines/sim/profile.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace audio_server {

namespace {

using nlohmann::json;

// An absent key picks the first live device, in the machine's order, with channels in the scope;
// null picks none; a string must be a device's uid. With the built-in devices and no
// "defaultInput", the speakers have no input channels and are passed over, so the microphone is
// chosen.
void chooseDefault(Machine& machine, const json& profile, const char* key, std::uint32_t selector,
                   std::uint32_t scope) {
  AudioObjectID chosen = 0;
  if (!profile.contains(key)) {
    for (const auto id : machine.devices()) {
      if (machine.object(id)->channels(scope) > 0 &&
          machine.object(id)->u32(kAudioDevicePropertyDeviceIsAlive) != 0) {
        chosen = id;
        break;
      }
    }
  } else if (!profile.at(key).is_null()) {
    if (!profile.at(key).is_string())
      throw std::invalid_argument(std::string(key) + " must be a uid or null");
    const auto found = machine.devicesWithUID(profile.at(key).get<std::string>());
    if (found.empty()) throw std::invalid_argument(std::string(key) + ": no device with that uid");
    chosen = found.front();
  }
  // Zero means null was given or no device qualified; neither is an error, and the machine's
  // default is left as it was.
  if (chosen == 0) return;
  if (machine.setDefaultDevice(selector, chosen) != 0) {
    throw std::invalid_argument(std::string(key) + ": the device cannot be that default");
  }
}

}  // namespace

void loadProfile(Machine& machine, const json& profile) {
  if (!profile.is_object()) throw std::invalid_argument("a profile must be a JSON object");
  // Checked before anything is added, so an unknown top-level key leaves the machine unchanged.
  for (const auto& [key, value] : profile.items()) {
    if (key != "devices" && key != "processes" && key != "defaultOutput" && key != "defaultInput") {
      throw std::invalid_argument("profile: unknown key \"" + key + "\"");
    }
  }
  if (profile.contains("devices")) {
    if (!profile.at("devices").is_array()) throw std::invalid_argument("devices must be an array");
    for (const auto& device : profile.at("devices")) machine.addDevice(deviceParamsFromJson(device));
  }
  if (profile.contains("processes")) {
    if (!profile.at("processes").is_array()) throw std::invalid_argument("processes must be an array");
    for (const auto& process : profile.at("processes")) {
      if (machine.addProcess(processParamsFromJson(process)) == 0) {
        throw std::invalid_argument("processes: a pid appears twice");
      }
    }
  }
  chooseDefault(machine, profile, "defaultOutput", kAudioHardwarePropertyDefaultOutputDevice,
                kAudioObjectPropertyScopeOutput);
  chooseDefault(machine, profile, "defaultInput", kAudioHardwarePropertyDefaultInputDevice,
                kAudioObjectPropertyScopeInput);
}

// Built on the first call and kept until the program ends, so the reference stays valid. The
// microphone spells out zero output channels because leaving "out" away would give it two.
const json& defaultProfile() {
  static const json profile = {
      {"devices",
       {{{"uid", "BuiltInSpeakerDevice"},
         {"name", "Built-in Speakers"},
         {"out", 2},
         {"rate", 48000},
         {"mute", "main"},
         {"volume", "main"}},
        {{"uid", "BuiltInMicrophoneDevice"},
         {"name", "Built-in Microphone"},
         {"in", 1},
         {"out", 0},
         {"rate", 48000}},
        {{"uid", "USBHeadsetDevice"},
         {"name", "USB Headset"},
         {"in", 1},
         {"out", 2},
         {"rate", 44100},
         {"volume", "channels"}},
        {{"uid", "HDMIDisplayDevice"}, {"name", "HDMI Display"}, {"out", 2}, {"rate", 48000}}}},
      {"defaultOutput", "BuiltInSpeakerDevice"},
      {"defaultInput", "BuiltInMicrophoneDevice"}};
  return profile;
}

}  // namespace audio_server
