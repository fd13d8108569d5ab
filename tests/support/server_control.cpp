/*
 * Turns command-line style arguments into typed requests and hands them to whichever ServerControl
 * implements runVerb. The set-up helpers share one path: build the argument list, call ctl, and
 * take the new object's ID out of the JSON answer.
 */
#include "support/server_control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "server/cli/ctl_request.h"

namespace testsupport {

Json ServerControl::ctl(const std::vector<std::string>& args) const {
  std::string error;
  const auto request = audio_server::cli::ctlRequest(args, &error);
  if (!request) {
    // Recorded as well as thrown, so the test fails even if a caller catches the exception.
    ADD_FAILURE() << "ctl: " << error;
    throw std::invalid_argument("ctl: " + error);
  }
  return runVerb(*request);
}

void fault(const ServerControl& sim, std::vector<std::string> args) {
  // args is a copy, so the verb can go in front of it: {"--call", "C"} becomes {"fail", "--call",
  // "C"}.
  args.insert(args.begin(), "fail");
  sim.ctl(args);
}

void clearFaults(const ServerControl& sim) { sim.ctl({"clear-faults"}); }

// Takes head by value, so the caller's list is unchanged; the tail's flags follow the head's.
std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The key of the ID differs by verb: "objectID" here, "tapID" for a tap, "deviceID" for devices
// and aggregates. at() throws when the key is absent, so a missing ID cannot pass for 0.
std::uint32_t addProcess(const ServerControl& sim, int pid, const std::vector<std::string>& extra) {
  return sim.ctl(concat({"add-process", "--pid", std::to_string(pid)}, extra))
      .at("objectID")
      .get<std::uint32_t>();
}

std::uint32_t addDevice(const ServerControl& sim, const std::string& uid,
                        const std::vector<std::string>& extra) {
  return sim.ctl(concat({"add-device", "--uid", uid}, extra)).at("deviceID").get<std::uint32_t>();
}

std::uint32_t addTap(const ServerControl& sim, const std::string& uuid, const std::vector<std::string>& extra) {
  return sim.ctl(concat({"add-tap", "--uuid", uuid}, extra)).at("tapID").get<std::uint32_t>();
}

std::uint32_t addAggregate(const ServerControl& sim, const std::string& uid,
                           const std::vector<std::string>& extra) {
  return sim.ctl(concat({"add-aggregate", "--uid", uid}, extra)).at("deviceID").get<std::uint32_t>();
}

}  // namespace testsupport
