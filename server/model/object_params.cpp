/*
 * Turns a JSON object into the parameters for a device or a process, and throws
 * std::invalid_argument at the first thing it cannot accept. Each of the two entry points first
 * refuses unknown keys, then reads the fields one at a time through small helpers that check type
 * and range and supply defaults for absent keys. The result is a local value returned only at the
 * end, so a caller never gets a half-filled one. No state is kept between calls.
 */
#include "server/model/object_params.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace audio_server {

namespace {

using nlohmann::json;

// Catches misspelt keys that would otherwise silently fall back to a default: {"uid": "a", "vol":
// "main"} fails with: device: unknown key "vol". It also establishes that the value is an object,
// which the helpers' key lookups rely on.
void onlyKeys(const json& object, std::initializer_list<std::string_view> allowed, const char* what) {
  if (!object.is_object()) throw std::invalid_argument(std::string(what) + " must be an object");
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto name : allowed) known = known || key == name;
    if (!known) throw std::invalid_argument(std::string(what) + ": unknown key \"" + key + "\"");
  }
}

std::uint32_t channelCount(const json& value, const std::string& key) {
  // The range is tested as a signed 64-bit number before narrowing, so -1 is refused and does not
  // wrap to a huge count. A float such as 2.0 is refused as well.
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 64) {
    throw std::invalid_argument(key + " must be a channel count 0..64");
  }
  return value.get<std::uint32_t>();
}

// A channel count (one stream, none when 0) or an array of per-stream counts.
std::vector<std::uint32_t> streams(const json& object, const std::string& key) {
  std::vector<std::uint32_t> result;
  if (!object.contains(key)) return result;
  const json& value = object.at(key);
  // The value 2 means one stream of two channels, while [2, 1] means two streams, of two and one
  // channels. A zero is legal only in the plain form, where it means no stream; inside an array it
  // throws.
  if (value.is_array()) {
    for (const auto& count : value) {
      const auto n = channelCount(count, key);
      if (n == 0) throw std::invalid_argument(key + ": a stream needs at least one channel");
      result.push_back(n);
    }
    if (result.size() > 16) throw std::invalid_argument(key + ": at most 16 streams");
    return result;
  }
  if (const auto n = channelCount(value, key); n > 0) result.push_back(n);
  return result;
}

// A value that is not a string equals none of the names and so ends at the throw, with no separate
// type check.
ControlPlacement placement(const json& object, const std::string& key) {
  if (!object.contains(key)) return ControlPlacement::none;
  const json& value = object.at(key);
  if (value == "main") return ControlPlacement::main;
  if (value == "channels") return ControlPlacement::channels;
  if (value == "both") return ControlPlacement::both;
  if (value == "none") return ControlPlacement::none;
  throw std::invalid_argument(key + " must be main, channels, both or none");
}

bool flag(const json& object, const std::string& key, bool fallback) {
  if (!object.contains(key)) return fallback;
  const json& value = object.at(key);
  if (value.is_boolean()) return value.get<bool>();
  // The integer test comes first so that 1.0, which compares equal to 1, is still refused.
  if (value.is_number_integer() && (value == 0 || value == 1)) return value == 1;
  throw std::invalid_argument(key + " must be true/false or 0/1");
}

// Required concerns presence only: an empty string passes. A key with the wrong type throws even
// when it is optional.
std::string text(const json& object, const std::string& key, bool required) {
  if (!object.contains(key)) {
    if (required) throw std::invalid_argument(key + " is required");
    return {};
  }
  if (!object.at(key).is_string()) throw std::invalid_argument(key + " must be a string");
  return object.at(key).get<std::string>();
}

}  // namespace

// Infinity and NaN are turned away by isfinite; 768000 itself is still valid.
bool validRate(double rate) { return std::isfinite(rate) && rate > 0 && rate <= 768000; }

DeviceParams deviceParamsFromJson(const json& object) {
  onlyKeys(object,
           {"uid", "name", "in", "out", "rate", "mute", "volume", "muteSettable", "volumeSettable", "alive"},
           "device");
  DeviceParams wanted;
  wanted.uid = text(object, "uid", true);
  // Without a name the device is called by its uid, so the uid has to be read first.
  wanted.name = object.contains("name") ? text(object, "name", true) : wanted.uid;
  wanted.inputStreams = streams(object, "in");
  // An absent "out" means one stereo stream, but streams() returns an empty list for an absent
  // key, hence the separate test. To get a device without output, pass 0 or an empty array.
  wanted.outputStreams = object.contains("out") ? streams(object, "out") : std::vector<std::uint32_t>{2};
  if (object.contains("rate")) {
    if (!object.at("rate").is_number() || !validRate(object.at("rate").get<double>())) {
      throw std::invalid_argument("rate must be a number in (0, 768000]");
    }
    wanted.rate = object.at("rate").get<double>();
  }
  wanted.mute = placement(object, "mute");
  wanted.volume = placement(object, "volume");
  wanted.muteSettable = flag(object, "muteSettable", true);
  wanted.volumeSettable = flag(object, "volumeSettable", true);
  wanted.alive = flag(object, "alive", true);
  return wanted;
}

ProcessParams processParamsFromJson(const json& object) {
  onlyKeys(object, {"pid", "bundleID", "running", "output"}, "process");
  ProcessParams wanted;
  // The upper bound, 2147483647, is checked on the JSON number before it is converted to pid_t, so
  // a larger value cannot be cut down to some other process's pid.
  if (!object.contains("pid") || !object.at("pid").is_number_integer() || object.at("pid") <= 0 ||
      object.at("pid") > 0x7fffffff) {
    throw std::invalid_argument("pid must be a positive integer");
  }
  wanted.pid = object.at("pid").get<pid_t>();
  wanted.bundleID = text(object, "bundleID", false);
  wanted.running = flag(object, "running", true);
  wanted.runningOutput = flag(object, "output", false);
  return wanted;
}

}  // namespace audio_server
