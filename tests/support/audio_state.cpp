/*
 * Picks devices and taps out of the server's JSON state. The functions that take a ServerControl
 * fetch a new snapshot on each call and hand it to the filters that work on a given state, so two
 * calls may see different moments; use one state with the filters when answers must agree. A
 * search without a match gives an empty list, and only the single-device lookups record a test
 * failure.
 */
#include "support/audio_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace testsupport {

namespace {

std::vector<std::uint32_t> idsOf(const std::vector<Json>& objects) {
  std::vector<std::uint32_t> ids;
  for (const Json& object : objects) ids.push_back(object.at("id").get<std::uint32_t>());
  return ids;
}

}  // namespace

std::string upper(std::string text) {
  // The unsigned char parameter matters: passing a negative char to toupper or tolower is
  // undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::vector<Json> devicesIn(const Json& state, const std::string& uid) {
  std::vector<Json> found;
  for (const Json& device : state.at("devices")) {
    if (device.at("uid") == uid) found.push_back(device);
  }
  return found;
}

std::vector<Json> tapsIn(const Json& state, const std::string& uuid) {
  std::vector<Json> found;
  for (const Json& tap : state.at("taps")) {
    if (upper(tap.at("uid").get<std::string>()) == upper(uuid)) found.push_back(tap);
  }
  return found;
}

std::size_t aggregateCount(const Json& state) {
  std::size_t count = 0;
  // The presence of the "aggregate" key marks an aggregate, whatever its value.
  for (const Json& device : state.at("devices")) count += device.contains("aggregate") ? 1U : 0U;
  return count;
}

std::vector<std::uint32_t> deviceIDs(const ServerControl& sim, const std::string& uid) {
  return idsOf(devicesIn(sim.state(), uid));
}

std::vector<std::uint32_t> tapIDs(const ServerControl& sim, const std::string& uuid) {
  return idsOf(tapsIn(sim.state(), uuid));
}

Json deviceState(const ServerControl& sim, const std::string& uid) {
  const auto found = devicesIn(sim.state(), uid);
  if (found.empty()) {
    // Records the failure but lets the test go on, so a value must still be returned.
    ADD_FAILURE() << "no device " << uid;
    return Json::object();
  }
  return found.front();
}

std::uint32_t deviceID(const ServerControl& sim, const std::string& uid) {
  // The empty object from a failed lookup has no "id", which makes the answer 0.
  return deviceState(sim, uid).value("id", 0U);
}

}  // namespace testsupport
