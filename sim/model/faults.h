#pragma once
// Injected failures of platform calls: a status, "no value" or a short read,
// for one call kind, optionally one object and one selector, N times or always.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio_types.h"

namespace sim {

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
  std::optional<std::uint32_t> selector;
  std::optional<AudioObjectID> object;
  int remaining = -1;  // -1: always
  bool noValue = false;                    // status 0 without a string or description
  std::optional<std::uint32_t> shortBytes;  // deliver at most this many bytes
};

class FaultTable {
 public:
  void add(const Fault& fault) { faults_.push_back(fault); }
  void clear() { faults_.clear(); }
  // The first matching fault, used up once.
  std::optional<Fault> take(FaultCall call, AudioObjectID object, std::uint32_t selector);
  bool empty() const { return faults_.empty(); }

 private:
  std::vector<Fault> faults_;
};

}  // namespace sim
