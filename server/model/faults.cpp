/*
 * Matches platform calls against a list of injected faults and hands back the one to apply. Faults
 * are tried in the order they were added, and a limited one disappears with its last use. The name
 * table serves the conversions between text and call kind in both directions.
 */
#include "server/model/faults.h"

#include <array>
#include <utility>

namespace audio_server {

namespace {

// The size must equal the number of entries: a spare one would be an empty name standing for
// "get".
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
  // Reached only for a value without an entry in the table.
  return "?";
}

bool faultCallHasAddress(FaultCall call) {
  switch (call) {
    case FaultCall::createTap:
    case FaultCall::destroyTap:
    case FaultCall::createAggregate:
    case FaultCall::destroyAggregate:
      return false;
    default:
      return true;
  }
}

std::optional<Fault> FaultTable::take(FaultCall call, AudioObjectID object,
                                      const AudioObjectPropertyAddress& address) {
  return takeMatching(call, object, address);
}

std::optional<Fault> FaultTable::take(FaultCall call, AudioObjectID object) {
  return takeMatching(call, object, std::nullopt);
}

// An unset filter matches anything; the set ones must all agree.
std::optional<Fault> FaultTable::takeMatching(FaultCall call, AudioObjectID object,
                                              const std::optional<AudioObjectPropertyAddress>& address) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->call != call) continue;
    if (it->object && *it->object != object) continue;
    // A call without an address cannot satisfy a fault that asks for a selector, scope or element.
    if (!address && (it->selector || it->scope || it->element)) continue;
    if (address) {
      if (it->selector && *it->selector != address->mSelector) continue;
      if (it->scope && *it->scope != address->mScope) continue;
      if (it->element && *it->element != address->mElement) continue;
    }
    Fault hit = *it;
    // A count of 2 drops to 1 and then to 0, which erases the entry; -1 is never counted down. The
    // copy above outlives the erased entry.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return hit;
  }
  return std::nullopt;
}

}  // namespace audio_server
