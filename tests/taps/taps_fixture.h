/*
 * Holds the names, expected payloads, state queries and base class that tap tests share. Two
 * channels reach the simulated server: ctl arranges it by adding objects and staging faults, and
 * helper runs the command under test. The payload builders feed expectFailure, which compares the
 * complete error line. The state queries work on a JSON snapshot, so they serve a saved state as
 * well as the fixture's current one.
 */
#pragma once
// A private audio system per test, the helper run as a host runs it, and the
// questions the tap tests ask of the audio system's state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sim_fixture.h"

namespace tapstest {

using Json = nlohmann::json;
using testsupport::ProcessResult;

inline const std::string kSystemUID = "com.tavrinapp.systemaudio.aggregate";
inline const std::string kSystemName = "Tavrin System Audio";
inline const std::string kSystemTap = "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913";
inline const std::string kMicUID = "com.tavrinapp.mic.aggregate";
inline const std::string kMicTap = "B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D";
inline const std::string kOtherTap = "0A1B2C3D-4E5F-4061-8273-9A8B7C6D5E4F";

// The unsigned char parameter matters: passing a negative char to std::toupper is undefined. The
// same holds for std::tolower below.
inline std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

inline std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The error line as the helper must write it: {"error": payload}, compact, keys sorted.
inline std::string errorLine(const Json& payload) { return Json{{"error", payload}}.dump() + "\n"; }

// For find_tap with kBadObject the message reads "find_tap failed: '!obj' (560947818)". The braces
// become a JSON object because each entry is a pair that starts with a string.
inline Json osStatusPayload(const std::string& op, std::int32_t status, const std::string& statusText) {
  return {{"code", "osstatus"}, {"op", op}, {"osstatus", status}, {"message", op + " failed: " + statusText}};
}

// Has the same keys as osStatusPayload. The code and the word "refused" set a denied call apart
// from a failed one.
inline Json permissionPayload(const std::string& op, std::int32_t status, const std::string& statusText) {
  return {
      {"code", "permission"}, {"op", op}, {"osstatus", status}, {"message", op + " refused: " + statusText}};
}

// The rejected text is quoted exactly as given, so an empty one leaves two adjacent quotes in the
// message.
inline Json badUUIDPayload(const std::string& text) {
  return {{"code", "bad_uuid"}, {"op", "parse"}, {"osstatus", 0}, {"message", "invalid UUID '" + text + "'"}};
}

inline Json badArgsPayload(const std::string& message) {
  return {{"code", "bad_args"}, {"op", "parse"}, {"osstatus", 0}, {"message", message}};
}

// The pids and their printed form are separate arguments, so the caller has to keep them in step:
// an empty vector goes with "[]".
inline Json noProcessPayload(const std::vector<std::int32_t>& pids, const std::string& listText) {
  return {{"code", "no_process"},
          {"op", "translate_pid"},
          {"osstatus", 0},
          {"message", "no audio process object for pids " + listText},
          {"pids", pids}};
}

// Status codes with their text as error messages show them.
inline constexpr std::int32_t kNope = 1852797029;
// The number is the four characters packed with the first most significant: 0x6E6F7065 is
// 1852797029. A change to one must be made to the other.
inline const std::string kNopeText = "'nope' (1852797029)";
inline constexpr std::int32_t kBadObject = 560947818;
inline const std::string kBadObjectText = "'!obj' (560947818)";
inline constexpr std::int32_t kWho = 2003332927;
inline const std::string kWhoText = "'who?' (2003332927)";
inline constexpr std::int32_t kStop = 1937010544;
inline const std::string kStopText = "'stop' (1937010544)";

// Taps whose reported UID names the UUID in either case, in tap-list order.
inline std::vector<Json> tapsIn(const Json& state, const std::string& uuid) {
  std::vector<Json> found;
  // at() throws on a missing key, so a state without a taps list fails the test instead of passing
  // as an empty list.
  for (const Json& tap : state.at("taps")) {
    if (upper(tap.at("uid").get<std::string>()) == upper(uuid)) found.push_back(tap);
  }
  return found;
}

// Compares the UID exactly, unlike tapsIn, so letter case counts here.
inline std::vector<Json> devicesIn(const Json& state, const std::string& uid) {
  std::vector<Json> found;
  for (const Json& device : state.at("devices")) {
    if (device.at("uid") == uid) found.push_back(device);
  }
  return found;
}

inline std::size_t aggregateCount(const Json& state) {
  std::size_t count = 0;
  // The presence of the key decides; its value is not looked at.
  for (const Json& device : state.at("devices")) count += device.contains("aggregate") ? 1 : 0;
  return count;
}

// Standard error must hold the error line and nothing else, and standard output must be empty.
inline void expectFailure(const ProcessResult& result, int exitCode, const Json& payload) {
  EXPECT_EQ(result.exitCode, exitCode) << result.err;
  EXPECT_EQ(result.err, errorLine(payload));
  EXPECT_EQ(result.out, "");
}

// Stages a fault: `ctl fail <args...>`.
inline void fault(const testsupport::SimServer& server, std::vector<std::string> args) {
  // The list was taken by value, so the caller's copy does not gain the extra word.
  args.insert(args.begin(), "fail");
  server.ctl(args);
}

// Runs the helper and expects one result line and status 0.
inline Json ok(const testsupport::SimServer& server, const std::vector<std::string>& args) {
  const ProcessResult result = server.helper(args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The first newline must also be the last character: "{}\n" has size 3 and its newline at index
  // 2.
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one line: " << result.out;
  // Throws on empty or malformed output, which GoogleTest reports as a failure of the test.
  return Json::parse(result.out);
}

inline std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class TapsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees another's taps or
  // faults.
  testsupport::SimServer sim;

  // The qualification is needed because this member hides the free function of the same name.
  Json ok(const std::vector<std::string>& args) const { return tapstest::ok(sim, args); }
  void fault(const std::vector<std::string>& args) const { tapstest::fault(sim, args); }

  // Returns the object ID, which is what a tap's process list holds, and not the pid.
  std::uint32_t addProcess(int pid) const {
    return sim.ctl({"add-process", "--pid", std::to_string(pid)}).at("objectID").get<std::uint32_t>();
  }

  // Goes through ctl rather than the helper, so a test can set up details such as the letter case
  // of the reported UID.
  std::uint32_t addTap(const std::string& uuid, const std::vector<std::string>& extra = {}) const {
    return sim.ctl(concat({"add-tap", "--uuid", uuid}, extra)).at("tapID").get<std::uint32_t>();
  }

  std::uint32_t addAggregate(const std::string& uid, const std::vector<std::string>& extra = {}) const {
    return sim.ctl(concat({"add-aggregate", "--uid", uid}, extra)).at("deviceID").get<std::uint32_t>();
  }

  // Reads the state afresh on each call, so a result fetched before a command does not show what
  // the command changed.
  std::vector<Json> taps(const std::string& uuid) const { return tapsIn(sim.state(), uuid); }
  std::vector<Json> devices(const std::string& uid) const { return devicesIn(sim.state(), uid); }

  // Goes through ok(), so a start that fails is reported here. The returned result gives the tap's
  // object ID for later comparison.
  Json startSystem(const std::vector<std::string>& extra = {}) const {
    return ok(concat({"start-system"}, extra));
  }
};

}  // namespace tapstest
