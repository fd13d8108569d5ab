#pragma once
// All options of all commands in one flat record, and its parser.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct Options {
  std::string aggregateUID = "com.tavrinapp.systemaudio.aggregate";
  std::string aggregateName = "Tavrin System Audio";
  std::string tapUUID = "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913";
  std::vector<std::int32_t> pids;
  std::string mute = "unmuted";
  bool muteGiven = false;
  bool exclusive = true;
  bool isPrivate = false;
  bool autostart = false;
  std::optional<std::string> uid;
  std::optional<double> rate;
  double seconds = 10.0;
  std::optional<bool> on;
  std::optional<float> volume;
  std::optional<std::int32_t> parentPID;
  bool mic = false;
  bool idsGiven = false;
  double prebufferMs = 120.0;
  double preSilenceMs = 200.0;
  double nominalRate = 0.0;
  double ringMs = 2000.0;
  double statsS = 5.0;
  bool adopt = false;
  bool cleanup = true;
  bool mono = true;

  bool operator==(const Options&) const = default;
};

// Parses the arguments after the command name. Throws HelperError::badArgs.
Options parse(const std::vector<std::string>& arguments);

// The same without throwing, for the start-up path: fills `options` and
// returns nothing, or returns the badArgs message.
std::optional<std::string> parseInto(const std::vector<std::string>& arguments, Options& options);

}  // namespace tavrin
