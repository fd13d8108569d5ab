/*
 * Turns a tap description into a JSON object and back, both ways using the same eight keys.
 * Decoding fills a local description and returns it only after the last key has been read, so a
 * caller never gets a half-filled one.
 */
#include "server/protocol/tap_description_codec.h"

#include <nlohmann/json.hpp>

namespace audio_server::wire {

nlohmann::json tapDescriptionToJson(const TapDescription& d) {
  return {{"name", d.name},           {"uuid", d.uuid.text()},
          {"processes", d.processes}, {"exclusive", d.exclusive},
          {"mixdown", d.mixdown},     {"mono", d.mono},
          {"private", d.isPrivate},   {"muteBehavior", static_cast<std::int32_t>(d.muteBehavior)}};
}

std::optional<TapDescription> tapDescriptionFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  // at throws on a missing key and get on a type it cannot convert; the catch turns both into
  // nullopt.
  try {
    TapDescription d;
    d.name = json.at("name").get<std::string>();
    const auto uuid = Uuid::parse(json.at("uuid").get<std::string>());
    if (!uuid) return std::nullopt;
    d.uuid = *uuid;
    const auto& processes = json.at("processes");
    if (!processes.is_array()) return std::nullopt;
    for (const auto& id : processes) {
      // The range is tested in 64 bits because a direct conversion to a 32-bit id would wrap
      // 4294967296 to 0.
      if (!id.is_number_integer() || id.get<std::int64_t>() < 0 || id.get<std::int64_t>() > 0xffffffffLL) {
        return std::nullopt;
      }
      d.processes.push_back(id.get<AudioObjectID>());
    }
    for (auto [key, field] : {std::pair{"exclusive", &d.exclusive}, std::pair{"mixdown", &d.mixdown},
                              std::pair{"mono", &d.mono}, std::pair{"private", &d.isPrivate}}) {
      if (!json.at(key).is_boolean()) return std::nullopt;
      *field = json.at(key).get<bool>();
    }
    // Tested first because get would quietly convert a fraction such as 1.5 to 1.
    if (!json.at("muteBehavior").is_number_integer()) return std::nullopt;
    d.muteBehavior = static_cast<TapMuteBehavior>(json.at("muteBehavior").get<std::int32_t>());
    return d;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace audio_server::wire
