#pragma once
// Devices and processes as profiles and `ctl` describe them, read from JSON.
// Malformed input raises std::invalid_argument with a message for the user.

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace audio_server {

// Where a device carries a mute or volume control: both is the main element and every output channel.
enum class ControlPlacement { none, main, channels, both };

struct DeviceParams {
  std::string uid;
  std::string name;
  std::vector<std::uint32_t> inputStreams;  // channels per stream
  std::vector<std::uint32_t> outputStreams;
  double rate = 48000;
  ControlPlacement mute = ControlPlacement::none;
  ControlPlacement volume = ControlPlacement::none;
  bool muteSettable = true;
  bool volumeSettable = true;
  bool alive = true;
};

struct ProcessParams {
  pid_t pid = 0;
  std::string bundleID;
  bool running = true;
  bool runningOutput = false;
};

DeviceParams deviceParamsFromJson(const nlohmann::json& json);
ProcessParams processParamsFromJson(const nlohmann::json& json);

// A rate a device can be made with: finite, positive, at most 768 kHz.
bool validRate(double rate);

}  // namespace audio_server
