#pragma once
// The error payloads the helper writes, {"code", "op", "osstatus",
// "message"}, built from their parts, and the status codes tests stage with
// the text messages show for them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

using Json = nlohmann::json;

inline constexpr std::int32_t kNope = 1852797029;
inline const std::string kNopeText = "'nope' (1852797029)";
inline constexpr std::int32_t kBadObject = 560947818;
inline const std::string kBadObjectText = "'!obj' (560947818)";
inline constexpr std::int32_t kWho = 2003332927;
inline const std::string kWhoText = "'who?' (2003332927)";
inline constexpr std::int32_t kStop = 1937010544;
inline const std::string kStopText = "'stop' (1937010544)";

// The error line as the helper must write it: {"error": payload}, compact, keys sorted.
inline std::string errorLine(const Json& payload) { return Json{{"error", payload}}.dump() + "\n"; }

inline Json osStatusPayload(const std::string& op, std::int32_t status, const std::string& statusText) {
  return {{"code", "osstatus"}, {"op", op}, {"osstatus", status}, {"message", op + " failed: " + statusText}};
}

inline Json permissionPayload(const std::string& op, std::int32_t status, const std::string& statusText) {
  return {
      {"code", "permission"}, {"op", op}, {"osstatus", status}, {"message", op + " refused: " + statusText}};
}

inline Json badUUIDPayload(const std::string& text) {
  return {{"code", "bad_uuid"}, {"op", "parse"}, {"osstatus", 0}, {"message", "invalid UUID '" + text + "'"}};
}

inline Json badArgsPayload(const std::string& message) {
  return {{"code", "bad_args"}, {"op", "parse"}, {"osstatus", 0}, {"message", message}};
}

inline Json noProcessPayload(const std::vector<std::int32_t>& pids, const std::string& listText) {
  return {{"code", "no_process"},
          {"op", "translate_pid"},
          {"osstatus", 0},
          {"message", "no audio process object for pids " + listText},
          {"pids", pids}};
}

}  // namespace testsupport
