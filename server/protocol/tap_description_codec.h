#pragma once
// A tap description as JSON: {"name", "uuid", "processes", "exclusive",
// "mixdown", "mono", "private", "muteBehavior"}.

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "server/vocabulary.h"

namespace audio_server::wire {

nlohmann::json tapDescriptionToJson(const TapDescription& description);
// nullopt when a key is missing or of the wrong type.
std::optional<TapDescription> tapDescriptionFromJson(const nlohmann::json& json);

}  // namespace audio_server::wire
