#pragma once
// Questions about the machine's state (`ctl state`): devices by UID (exact
// match, as the helper finds aggregates) and taps by UUID. A tap UUID is
// compared upper-cased, whatever case the tap reports it in.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/server_control.h"

namespace testsupport {

std::string upper(std::string text);
std::string lower(std::string text);

// In list order.
std::vector<Json> devicesIn(const Json& state, const std::string& uid);
std::vector<Json> tapsIn(const Json& state, const std::string& uuid);
std::size_t aggregateCount(const Json& state);

std::vector<std::uint32_t> deviceIDs(const ServerControl& sim, const std::string& uid);
std::vector<std::uint32_t> tapIDs(const ServerControl& sim, const std::string& uuid);
// The first device with the UID; a test failure (and an empty object or 0) when there is none.
Json deviceState(const ServerControl& sim, const std::string& uid);
std::uint32_t deviceID(const ServerControl& sim, const std::string& uid);

}  // namespace testsupport
