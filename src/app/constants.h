#pragma once
// Process-wide values, fixed before the arguments are looked at.

#include <string>
#include <string_view>

#include "app/vocabulary.h"

namespace tavrin {

inline constexpr AudioObjectID systemObject = kAudioObjectSystemObject;
inline constexpr std::uint32_t outScope = kAudioObjectPropertyScopeOutput;
inline constexpr std::string_view micAggregateUID = "com.tavrinapp.mic.aggregate";
inline constexpr std::string_view micAggregateName = "Tavrin Microphone";
inline constexpr std::string_view micTapUUID = "B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D";

// The usage text, lines joined by "\n", no final line feed.
extern const std::string_view usage;

}  // namespace tavrin
