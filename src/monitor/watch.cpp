#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/constants.h"
#include "app/helper_error.h"
#include "app/json_line.h"
#include "app/vocabulary.h"
#include "coreaudio/lookup.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"
#include "monitor/default_output_fields.h"
#include "monitor/monitor_commands.h"
#include "platform/audio_system.h"
#include "platform/clock.h"
#include "platform/main_queue.h"
#include "platform/wait_budget.h"
#include "taps/tap_building.h"

namespace tavrin {

namespace {

// A cut-short last line gets this long to go out before watch returns.
constexpr int kLastLineFlushMs = 100;

// Writes one event line stamped with the wall clock and the time since start.
// Like guard's and relay's lines it never waits for the reader: a host that
// stops reading must not keep watch past its end.
class EventWriter {
 public:
  explicit EventWriter(double start) : start_(start) {}

  void operator()(const char* event, Json fields = Json::object()) const {
    fields["event"] = event;
    fields["t"] = platform::wallSeconds();
    fields["t_rel"] = platform::wallSeconds() - start_;
    guardEmit(fields);
  }

 private:
  double start_;
};

bool listen(AudioObjectID object, std::uint32_t selector, platform::PropertyListenerBlock block) {
  return platform::addPropertyListener(object, addr(selector), std::move(block)) == 0;
}

Json rateFields(AudioObjectID device) {
  const auto rate = readScalar<double>(device, addr(kAudioDevicePropertyNominalSampleRate), 0.0);
  return Json{{"rate", rate ? Json(*rate) : Json(-1)}};
}

Json aliveFields(AudioObjectID device) {
  const auto alive = readScalar<std::uint32_t>(device, addr(kAudioDevicePropertyDeviceIsAlive), 0U);
  return Json{{"alive", alive.value_or(0U) != 0}};
}

Json tapFormatFields(AudioObjectID tap) {
  try {
    const TapFormat format = tapFormat(tap);
    return Json{{"sample_rate", format.rate}, {"channels", format.channels}};
  } catch (const HelperError&) {  // an unreadable format is left out
    return Json::object();
  }
}

Json deviceCountFields() {
  try {
    return Json{{"count", getObjectList(systemObject, kAudioHardwarePropertyDevices).size()}};
  } catch (const HelperError&) {
    return Json{{"count", -1}};
  }
}

}  // namespace

void cmdWatch(const Options& options) {
  const double start = platform::wallSeconds();
  auto& queue = platform::MainQueue::main();
  const EventWriter ev(start);
  std::vector<std::string> watched;

  const OSStatus status =
      platform::addPropertyListener(systemObject, addr(kAudioHardwarePropertyDefaultOutputDevice),
                                    [ev] { ev("default_output_changed", defaultOutputFields()); });
  if (status != 0) throw HelperError::osStatus("add_listener", status);
  watched.emplace_back("default_output");

  if (listen(systemObject, kAudioHardwarePropertyDevices,
             [ev] { ev("device_list_changed", deviceCountFields()); })) {
    watched.emplace_back("device_list");
  }

  const auto devices = findAggregates(options.aggregateUID);
  if (!devices.empty()) {
    const AudioObjectID device = devices.front();
    if (listen(device, kAudioDevicePropertyNominalSampleRate,
               [ev, device] { ev("aggregate_rate_changed", rateFields(device)); })) {
      watched.emplace_back("aggregate_rate");
    }
    if (listen(device, kAudioDevicePropertyDeviceIsAlive,
               [ev, device] { ev("aggregate_alive_changed", aliveFields(device)); })) {
      watched.emplace_back("aggregate_alive");
    }
  }

  if (const auto uuid = hal::Uuid::parse(options.tapUUID)) {
    const auto taps = findTaps(*uuid);
    if (!taps.empty()) {
      const AudioObjectID tap = taps.front();
      if (listen(tap, kAudioTapPropertyFormat,
                 [ev, tap] { ev("tap_format_changed", tapFormatFields(tap)); })) {
        watched.emplace_back("tap_format");
      }
    }
  }

  ev("watching", Json{{"watched", watched}, {"seconds", options.seconds}});
  // The listeners' calls wait out of what is left of the run, so none keeps it past its end.
  // (Capped at 1e9 s, which nanoseconds still hold.)
  const double left = std::clamp(start + options.seconds - platform::wallSeconds(), 0.0, 1e9);
  platform::limitWaiting(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(left)));
  queue.runUntil(start + options.seconds);
  ev("done");
  flushEventLines(kLastLineFlushMs);
}

}  // namespace tavrin
