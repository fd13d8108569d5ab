/*
 * Holds one record type for the system object, devices, processes and taps alike. What clients
 * read by address lives as bytes in the property table, while the plain fields hold what the model
 * computes with. Code that changes a field such as the stream lists must also bring the matching
 * property up to date.
 */
#pragma once
// An object of the simulated audio system and its property table.

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/model/property.h"
#include "server/vocabulary.h"

namespace audio_server {

enum class ObjectKind { system, device, process, tap };

struct AudioObject {
  AudioObjectID id = 0;
  ObjectKind kind = ObjectKind::system;
  // One entry per selector, scope and element, so a control can exist for a single channel.
  std::map<PropertyKey, Property> properties;

  // Devices: channels per stream; aggregates also keep their dictionary and taps.
  std::vector<std::uint32_t> inputStreams;
  std::vector<std::uint32_t> outputStreams;
  bool isAggregate = false;
  nlohmann::json aggregateDescription;
  // Each id must name an existing tap while the aggregate's streams are rebuilt from it.
  std::vector<AudioObjectID> aggregateTaps;

  // Processes.
  pid_t pid = 0;

  // Taps.
  std::optional<hal::TapDescription> tapDescription;

  Property* find(const AudioObjectPropertyAddress& address);
  const Property* find(const AudioObjectPropertyAddress& address) const;

  // Replaces an existing entry together with its type and settable flag, and tells no listener.
  void put(std::uint32_t selector, ValueType type, std::string bytes, bool settable = false,
           std::uint32_t scope = kAudioObjectPropertyScopeGlobal,
           std::uint32_t element = kAudioObjectPropertyElementMain);
  void putU32(std::uint32_t selector, std::uint32_t value, bool settable = false,
              std::uint32_t scope = kAudioObjectPropertyScopeGlobal,
              std::uint32_t element = kAudioObjectPropertyElementMain) {
    put(selector, ValueType::u32, bytesOf(value), settable, scope, element);
  }

  // Global-scope main-element values; zero/empty when absent.
  std::uint32_t u32(std::uint32_t selector) const;
  double f64(std::uint32_t selector) const;
  std::string text(std::uint32_t selector) const;

  std::uint32_t channels(std::uint32_t scope) const;
};

}  // namespace audio_server
