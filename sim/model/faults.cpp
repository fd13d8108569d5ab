/*
 * Keeps one table of fault call kinds and their names, read in both directions, and picks the
 * injected fault that applies to a platform call. Faults are tried in the order they were added,
 * so an earlier broad one hides a later specific one until it is used up.
 */
#include "sim/model/faults.h"

#include <array>
#include <utility>

namespace sim {

namespace {

constexpr std::array<std::pair<std::string_view, FaultCall>, 12> kNames{{
    {"get", FaultCall::get},
    {"get_size", FaultCall::getSize},
    {"set", FaultCall::set},
    {"has", FaultCall::has},
    {"settable", FaultCall::settable},
    {"get_string", FaultCall::getString},
    {"create_tap", FaultCall::createTap},
    {"destroy_tap", FaultCall::destroyTap},
    {"create_aggregate", FaultCall::createAggregate},
    {"destroy_aggregate", FaultCall::destroyAggregate},
    {"add_listener", FaultCall::addListener},
    {"translate_pid", FaultCall::translatePid},
}};

}  // namespace

std::optional<FaultCall> faultCallNamed(std::string_view name) {
  for (const auto& [n, call] : kNames) {
    if (n == name) return call;
  }
  return std::nullopt;
}

std::string_view faultCallName(FaultCall call) {
  for (const auto& [n, c] : kNames) {
    if (c == call) return n;
  }
  return "?";
}

std::optional<Fault> FaultTable::take(FaultCall call, AudioObjectID object, std::uint32_t selector) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->call != call) continue;
    if (it->object && *it->object != object) continue;
    if (it->selector && *it->selector != selector) continue;
    // Copied first because the erase invalidates the iterator. A fault with remaining 1 fires once
    // and goes; -1 fails the > 0 test, so it stays until cleared.
    Fault hit = *it;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

}  // namespace sim
