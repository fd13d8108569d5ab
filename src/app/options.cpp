#include "app/options.h"

#include <array>
#include <cmath>
#include <string_view>

#include "app/constants.h"
#include "app/helper_error.h"
#include "app/number_syntax.h"

namespace tavrin {

namespace {

struct ParseState {
  Options options;
  bool micSeen = false;
  bool explicitIdentitySeen = false;
  bool lastAutostart = false;
  bool lastPrivate = false;
};

using Apply = void (*)(ParseState&, const std::string& value);

struct OptionRule {
  std::string_view name;
  bool takesValue;
  Apply apply;
};

[[noreturn]] void fail(std::string message) { throw HelperError::badArgs(std::move(message)); }

double nonNeg(std::string_view name, const std::string& text) {
  const std::optional<double> number = readDouble(text);
  if (!number || !std::isfinite(*number) || *number < 0) {
    fail(std::string(name) + " '" + text + "' is not a number >= 0");
  }
  return *number;
}

bool bool01(std::string_view name, const std::string& text) {
  if (text == "0") return false;
  if (text == "1") return true;
  fail(std::string(name) + " must be 0 or 1");
}

double positive(std::string_view name, const std::string& text) {
  const std::optional<double> number = readDouble(text);
  // NaN fails the comparison as well.
  if (!number || !(*number > 0)) fail(std::string(name) + " '" + text + "' is not a positive number");
  return *number;
}

void setIdentity(ParseState& state, std::string Options::*field, const std::string& value) {
  state.options.*field = value;
  state.explicitIdentitySeen = true;
  state.options.idsGiven = true;
}

constexpr std::array<OptionRule, 23> kRules{{
    {"--aggregate-uid", true,
     [](ParseState& s, const std::string& v) { setIdentity(s, &Options::aggregateUID, v); }},
    {"--aggregate-name", true,
     [](ParseState& s, const std::string& v) { setIdentity(s, &Options::aggregateName, v); }},
    {"--tap-uuid", true,
     [](ParseState& s, const std::string& v) { setIdentity(s, &Options::tapUUID, v); }},
    {"--mic", false,
     [](ParseState& s, const std::string&) {
       s.options.mic = true;
       s.micSeen = true;
     }},
    {"--prebuffer-ms", true,
     [](ParseState& s, const std::string& v) { s.options.prebufferMs = nonNeg("--prebuffer-ms", v); }},
    {"--pre-silence-ms", true,
     [](ParseState& s, const std::string& v) { s.options.preSilenceMs = nonNeg("--pre-silence-ms", v); }},
    {"--nominal-rate", true,
     [](ParseState& s, const std::string& v) { s.options.nominalRate = nonNeg("--nominal-rate", v); }},
    {"--ring-ms", true,
     [](ParseState& s, const std::string& v) {
       const double ms = nonNeg("--ring-ms", v);
       if (ms < 100) fail("--ring-ms must be >= 100");
       s.options.ringMs = ms;
     }},
    {"--stats-s", true,
     [](ParseState& s, const std::string& v) {
       const double seconds = nonNeg("--stats-s", v);
       if (!(seconds > 0)) fail("--stats-s must be > 0");
       s.options.statsS = seconds;
     }},
    {"--adopt", true, [](ParseState& s, const std::string& v) { s.options.adopt = bool01("--adopt", v); }},
    {"--cleanup", true,
     [](ParseState& s, const std::string& v) { s.options.cleanup = bool01("--cleanup", v); }},
    {"--mono", true, [](ParseState& s, const std::string& v) { s.options.mono = bool01("--mono", v); }},
    {"--pid", true,
     [](ParseState& s, const std::string& v) {
       const std::optional<std::int32_t> pid = readInt32(v);
       if (!pid) fail("--pid '" + v + "' is not an integer");
       s.options.pids.push_back(*pid);
     }},
    {"--mute", true,
     [](ParseState& s, const std::string& v) {
       if (v != "unmuted" && v != "muted" && v != "muted-when-tapped") {
         fail("--mute must be unmuted|muted|muted-when-tapped");
       }
       s.options.mute = v;
       s.options.muteGiven = true;
     }},
    {"--exclusive", true,
     [](ParseState& s, const std::string& v) {
       if (v != "true" && v != "false") fail("--exclusive must be true|false");
       s.options.exclusive = v == "true";
     }},
    {"--private", true,
     [](ParseState& s, const std::string& v) {
       s.options.isPrivate = bool01("--private", v);
       s.lastPrivate = s.options.isPrivate;
     }},
    {"--autostart", true,
     [](ParseState& s, const std::string& v) {
       s.options.autostart = bool01("--autostart", v);
       s.lastAutostart = s.options.autostart;
     }},
    {"--uid", true, [](ParseState& s, const std::string& v) { s.options.uid = v; }},
    {"--rate", true, [](ParseState& s, const std::string& v) { s.options.rate = positive("--rate", v); }},
    {"--on", true, [](ParseState& s, const std::string& v) { s.options.on = bool01("--on", v); }},
    {"--volume", true,
     [](ParseState& s, const std::string& v) {
       const std::optional<float> volume = readFloat(v);
       // Written so that NaN fails too.
       if (!volume || !(*volume >= 0.0f && *volume <= 1.0f)) fail("--volume must be 0..1");
       s.options.volume = *volume;
     }},
    {"--parent-pid", true,
     [](ParseState& s, const std::string& v) {
       const std::optional<std::int32_t> pid = readInt32(v);
       if (!pid || *pid < 2) fail("--parent-pid '" + v + "' is not a pid");
       s.options.parentPID = *pid;
     }},
    {"--seconds", true,
     [](ParseState& s, const std::string& v) { s.options.seconds = positive("--seconds", v); }},
}};

const OptionRule* findRule(std::string_view name) {
  for (const OptionRule& rule : kRules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

}  // namespace

Options parse(const std::vector<std::string>& arguments) {
  ParseState state;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const OptionRule* rule = findRule(argument);
    if (rule == nullptr) fail("unknown argument '" + argument + "'");
    static const std::string kNoValue;
    if (!rule->takesValue) {
      rule->apply(state, kNoValue);
      continue;
    }
    if (i + 1 >= arguments.size()) fail(argument + " needs a value");
    rule->apply(state, arguments[++i]);
  }

  if (state.lastAutostart && !state.lastPrivate) fail("--autostart 1 requires --private 1");
  if (state.micSeen) {
    if (state.explicitIdentitySeen) fail("--mic and explicit ids are exclusive");
    state.options.aggregateUID = micAggregateUID;
    state.options.aggregateName = micAggregateName;
    state.options.tapUUID = micTapUUID;
  }
  return state.options;
}

}  // namespace tavrin
