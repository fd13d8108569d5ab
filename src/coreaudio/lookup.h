#pragma once
// Device objects by UID, process objects by PID.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/vocabulary.h"

namespace tavrin {

// 0 when the process has no audio process object. Raises osStatus("translate_pid", s).
AudioObjectID processObject(std::int32_t pid);

// Every device whose UID equals uid exactly, in device-list order.
std::vector<AudioObjectID> findDevices(const std::string& uid);
std::optional<AudioObjectID> findDevice(const std::string& uid);
// The aggregates among them: another device may carry the same UID (another client's node of that
// name on PipeWire), and it is neither ours to report nor to destroy.
std::vector<AudioObjectID> findAggregates(const std::string& uid);
std::optional<AudioObjectID> findAggregate(const std::string& uid);

// Empty when the device cannot be asked.
std::optional<bool> runningSomewhere(AudioObjectID device);

}  // namespace tavrin
