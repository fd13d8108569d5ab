// The machine as `ctl state` shows it.
#include <nlohmann/json.hpp>

#include "server/model/machine.h"
#include "server/protocol/tap_description_codec.h"

namespace audio_server {

namespace {

using nlohmann::json;

constexpr auto kOutput = kAudioObjectPropertyScopeOutput;

// Keeps only output-scope entries, so a mute or volume stored under the input or global scope does
// not appear. A device without the control gives an empty array, not null.
json controls(const AudioObject& device, std::uint32_t selector, const char* valueKey) {
  json list = json::array();
  for (const auto& [key, property] : device.properties) {
    if (key.selector != selector || key.scope != kOutput) continue;
    json control = {{"element", key.element}, {"settable", property.settable}};
    // The selector decides how the raw bytes are decoded: mute is a u32 shown as a boolean, and
    // whatever else is passed is read as a 32-bit float. A selector whose value has another type
    // needs its own branch here.
    if (selector == kAudioDevicePropertyMute) {
      control[valueKey] = valueOf<std::uint32_t>(property.bytes) != 0;
    } else {
      control[valueKey] = valueOf<float>(property.bytes);
    }
    list.push_back(control);
  }
  return list;
}

json lossesJson(const DeviceLosses& l) {
  return {{"late_frames", l.lateFrames},
          {"early_frames", l.earlyFrames},
          {"skipped_periods", l.skippedPeriods},
          {"dry_frames", l.dryFrames},
          {"overflow_frames", l.overflowFrames}};
}

}  // namespace

json Machine::state() const {
  json devices = json::array();
  // Uses find because state() is const and must not insert. A device with no recorded losses gets
  // a default DeviceLosses, so the "losses" object is there for each device.
  const auto lossesOf = [this](AudioObjectID id) {
    const auto found = losses_.find(id);
    return lossesJson(found == losses_.end() ? DeviceLosses{} : found->second);
  };
  for (const auto id : devices_) {
    // at() throws std::out_of_range for an ID without an object, so whatever removes an object
    // must take its ID off the list too. The tap and process loops below rely on the same rule.
    const AudioObject& d = objects_.at(id);
    json entry = {{"id", id},
                  {"uid", d.text(kAudioDevicePropertyDeviceUID)},
                  {"name", d.text(kAudioObjectPropertyName)},
                  {"alive", d.u32(kAudioDevicePropertyDeviceIsAlive) != 0},
                  {"rate", d.f64(kAudioDevicePropertyNominalSampleRate)},
                  {"running", d.u32(kAudioDevicePropertyDeviceIsRunningSomewhere) != 0},
                  {"inputChannels", d.channels(kAudioObjectPropertyScopeInput)},
                  {"outputChannels", d.channels(kOutput)},
                  {"mute", controls(d, kAudioDevicePropertyMute, "on")},
                  {"volume", controls(d, kAudioDevicePropertyVolumeScalar, "scalar")},
                  {"losses", lossesOf(id)}};
    // These two keys exist only for aggregates; a reader of the JSON has to test for them before
    // use.
    if (d.isAggregate) {
      entry["aggregate"] = d.aggregateDescription;
      entry["taps"] = d.aggregateTaps;
    }
    devices.push_back(std::move(entry));
  }
  json taps = json::array();
  for (const auto id : taps_) {
    const AudioObject& t = objects_.at(id);
    // The format is a binary record, although it is fetched with the text accessor. valueOf copies
    // it over a zeroed struct, so a value shorter than the struct leaves the remaining fields at
    // zero.
    const auto format = valueOf<AudioStreamBasicDescription>(t.text(kAudioTapPropertyFormat));
    // The description is dereferenced without a check, which holds because addTap fills it in
    // before the ID enters taps_.
    taps.push_back(
        {{"id", id},
         {"uid", t.text(kAudioTapPropertyUID)},
         {"description", audio_server::wire::tapDescriptionToJson(*t.tapDescription)},
         {"format", {{"sample_rate", format.mSampleRate}, {"channels", format.mChannelsPerFrame}}}});
  }
  json processes = json::array();
  for (const auto id : processes_) {
    const AudioObject& p = objects_.at(id);
    processes.push_back({{"id", id},
                         {"pid", p.pid},
                         {"bundleID", p.text(kAudioProcessPropertyBundleID)},
                         {"running", p.u32(kAudioProcessPropertyIsRunning) != 0},
                         {"runningOutput", p.u32(kAudioProcessPropertyIsRunningOutput) != 0}});
  }
  // Listeners are given as a count only, unlike the three lists.
  return {{"defaultOutput", defaultDevice(kAudioHardwarePropertyDefaultOutputDevice)},
          {"defaultInput", defaultDevice(kAudioHardwarePropertyDefaultInputDevice)},
          {"devices", devices},
          {"taps", taps},
          {"processes", processes},
          {"listeners", listeners_.size()}};
}

}  // namespace audio_server
