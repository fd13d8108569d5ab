#pragma once
// Injected failures of platform calls: a status, "no value", a short read or a
// write accepted but not kept, for one call kind, optionally one object and one
// property address (selector, scope, element), N times or always.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "server/vocabulary.h"

namespace audio_server {

enum class FaultCall {
  get,
  getSize,
  set,
  has,
  settable,
  getString,
  createTap,
  destroyTap,
  createAggregate,
  destroyAggregate,
  addListener,
  translatePid,
};

std::optional<FaultCall> faultCallNamed(std::string_view name);
std::string_view faultCallName(FaultCall call);

struct Fault {
  FaultCall call = FaultCall::get;
  OSStatus status = 0;
  std::optional<std::uint32_t> selector{};
  std::optional<std::uint32_t> scope{};
  std::optional<std::uint32_t> element{};
  std::optional<AudioObjectID> object{};
  int remaining = -1;                         // -1: always
  bool noValue = false;                       // status 0 without a string or description
  std::optional<std::uint32_t> shortBytes{};  // deliver at most this many bytes
  bool ignore = false;                        // a write answers 0 and changes nothing
};

// Calls that act on a property address; the others match only faults without scope or element.
bool faultCallHasAddress(FaultCall call);

class FaultTable {
 public:
  void add(const Fault& fault) { faults_.push_back(fault); }
  void clear() { faults_.clear(); }
  // The first matching fault, used up once.
  std::optional<Fault> take(FaultCall call, AudioObjectID object, const AudioObjectPropertyAddress& address);
  // For calls without a property address (creating and destroying objects).
  std::optional<Fault> take(FaultCall call, AudioObjectID object);
  bool empty() const { return faults_.empty(); }

 private:
  std::optional<Fault> takeMatching(FaultCall call, AudioObjectID object,
                                    const std::optional<AudioObjectPropertyAddress>& address);

  std::vector<Fault> faults_;
};

}  // namespace audio_server
