/*
 * Turns the arguments after the command name into an Options record by way of one table of rules.
 * Each argument is looked up by its exact name; the rule's function checks the value and stores it
 * in a ParseState, or leaves a message there and returns false, which ends the parse at the first
 * failure. Checks that span several options wait until every argument is read, so the order on the
 * command line does not affect them. parseInto hands the message back as a value, and parse wraps
 * the same result in a throw.
 */
#include "app/options.h"

#include <array>
#include <cmath>
#include <string_view>

#include "app/constants.h"
#include "app/helper_error.h"
#include "app/number_syntax.h"
#include "platform/main_queue.h"

namespace tavrin {

namespace {

// Failures are carried as values here, not thrown: in a static executable the
// first throw sorts every unwind entry of the program, which would double the
// cost of a run that only reports a bad option.
struct ParseState {
  Options options;
  std::string failure;
  bool micSeen = false;
  // Set by the three id options. Together with micSeen it shows the conflict whichever option came
  // first; the id strings alone could not, because they start with defaults.
  bool explicitIdentitySeen = false;
};

// Applies one option; false when it failed (the message is in state.failure).
using Apply = bool (*)(ParseState&, std::string_view name, const std::string& value);

// A rule that takes no value is handed an empty string. The name is passed to apply so that one
// function shared by several options can put the right one in its message.
struct OptionRule {
  std::string_view name;
  bool takesValue;
  Apply apply;
};

// Always false, so that a rule can leave its message and fail in a single return statement.
bool refuse(ParseState& state, std::string message) {
  state.failure = std::move(message);
  return false;
}

// "inf" and "nan" are readable numbers, so isfinite has to turn them away; an overflowing "1e999"
// reads as infinity and is refused the same way. Zero passes.
std::optional<double> nonNeg(ParseState& state, std::string_view name, const std::string& text) {
  const std::optional<double> number = readDouble(text);
  if (!number || !std::isfinite(*number) || *number < 0) {
    refuse(state, std::string(name) + " '" + text + "' is not a number >= 0");
    return std::nullopt;
  }
  return number;
}

std::optional<bool> bool01(ParseState& state, std::string_view name, const std::string& text) {
  if (text == "0") return false;
  if (text == "1") return true;
  refuse(state, std::string(name) + " must be 0 or 1");
  return std::nullopt;
}

std::optional<double> positive(ParseState& state, std::string_view name, const std::string& text) {
  const std::optional<double> number = readDouble(text);
  // NaN fails the comparison as well. Infinity is refused too: a rate or a
  // duration of inf would reach the audio system and then make the result
  // line unwritable.
  if (!number || !(*number > 0) || std::isinf(*number)) {
    refuse(state, std::string(name) + " '" + text + "' is not a positive number");
    return std::nullopt;
  }
  return number;
}

// Tests whether a value is present, not what it is: for "--mono 0" bool01 returns an optional that
// holds false, which is stored and counts as success. An empty optional means that the reader has
// already left its message in the state.
template <typename Field>
bool store(Field& field, const auto& value) {
  if (!value) return false;
  field = *value;
  return true;
}

// The rules that only check a value and store it in one field.
template <auto Field>
bool identityRule(ParseState& s, std::string_view, const std::string& value) {
  s.options.*Field = value;
  // This flag serves the --mic check in parseAll and goes away with the state, while idsGiven
  // reaches the caller inside Options.
  s.explicitIdentitySeen = true;
  s.options.idsGiven = true;
  return true;
}
template <auto Field>
bool nonNegRule(ParseState& s, std::string_view name, const std::string& value) {
  return store(s.options.*Field, nonNeg(s, name, value));
}
template <auto Field>
bool bool01Rule(ParseState& s, std::string_view name, const std::string& value) {
  return store(s.options.*Field, bool01(s, name, value));
}
template <auto Field>
bool positiveRule(ParseState& s, std::string_view name, const std::string& value) {
  return store(s.options.*Field, positive(s, name, value));
}

// The order is free because rules are found by name, but the array size must match the entries: a
// spare slot would have an empty name and a null apply, so an empty argument would match it and
// call through null.
constexpr std::array<OptionRule, 23> kRules{{
    {"--aggregate-uid", true, identityRule<&Options::aggregateUID>},
    {"--aggregate-name", true, identityRule<&Options::aggregateName>},
    {"--tap-uuid", true, identityRule<&Options::tapUUID>},
    {"--mic", false,
     [](ParseState& s, std::string_view, const std::string&) {
       s.options.mic = true;
       s.micSeen = true;
       return true;
     }},
    {"--prebuffer-ms", true, nonNegRule<&Options::prebufferMs>},
    {"--pre-silence-ms", true, nonNegRule<&Options::preSilenceMs>},
    {"--nominal-rate", true, nonNegRule<&Options::nominalRate>},
    {"--ring-ms", true,
     [](ParseState& s, std::string_view n, const std::string& v) {
       const std::optional<double> ms = nonNeg(s, n, v);
       if (!ms) return false;
       if (*ms < 100) return refuse(s, "--ring-ms must be >= 100");
       return store(s.options.ringMs, ms);
     }},
    {"--stats-s", true,
     [](ParseState& s, std::string_view n, const std::string& v) {
       const std::optional<double> seconds = nonNeg(s, n, v);
       if (!seconds) return false;
       // Zero gets past nonNeg, so it is refused here with its own message before the period is
       // compared in nanoseconds.
       if (*seconds <= 0) return refuse(s, "--stats-s must be > 0");
       // The statistics timer repeats at this period; the main queue must still serve the rest.
       if (!(*seconds * 1e9 >= static_cast<double>(platform::kShortestTimerIntervalNs))) {
         return refuse(s, "--stats-s must be >= 0.001");
       }
       return store(s.options.statsS, seconds);
     }},
    {"--adopt", true, bool01Rule<&Options::adopt>},
    {"--cleanup", true, bool01Rule<&Options::cleanup>},
    {"--mono", true, bool01Rule<&Options::mono>},
    {"--pid", true,
     [](ParseState& s, std::string_view, const std::string& v) {
       const std::optional<std::int32_t> pid = readInt32(v);
       if (!pid) return refuse(s, "--pid '" + v + "' is not an integer");
       // Repeats add up here instead of replacing: "--pid 7 --pid 7" leaves two entries, in the
       // order given.
       s.options.pids.push_back(*pid);
       return true;
     }},
    {"--mute", true,
     [](ParseState& s, std::string_view, const std::string& v) {
       if (v != "unmuted" && v != "muted" && v != "muted-when-tapped") {
         return refuse(s, "--mute must be unmuted|muted|muted-when-tapped");
       }
       s.options.mute = v;
       s.options.muteGiven = true;
       return true;
     }},
    {"--exclusive", true,
     [](ParseState& s, std::string_view, const std::string& v) {
       if (v != "true" && v != "false") return refuse(s, "--exclusive must be true|false");
       s.options.exclusive = v == "true";
       return true;
     }},
    {"--private", true, bool01Rule<&Options::isPrivate>},
    {"--autostart", true, bool01Rule<&Options::autostart>},
    {"--uid", true,
     [](ParseState& s, std::string_view, const std::string& v) {
       s.options.uid = v;
       return true;
     }},
    {"--rate", true, positiveRule<&Options::rate>},
    {"--on", true, bool01Rule<&Options::on>},
    {"--volume", true,
     [](ParseState& s, std::string_view, const std::string& v) {
       // The text is rounded to float before the range check, so "1.00000001" becomes 1.0f and
       // passes.
       const std::optional<float> volume = readFloat(v);
       // Written so that NaN fails too.
       if (!volume || !(*volume >= 0.0f && *volume <= 1.0f)) return refuse(s, "--volume must be 0..1");
       return store(s.options.volume, volume);
     }},
    {"--parent-pid", true,
     [](ParseState& s, std::string_view, const std::string& v) {
       const std::optional<std::int32_t> pid = readInt32(v);
       if (!pid || *pid < 2) return refuse(s, "--parent-pid '" + v + "' is not a pid");
       return store(s.options.parentPID, pid);
     }},
    {"--seconds", true, positiveRule<&Options::seconds>},
}};

// Exact match only: "--pid=7" finds no rule and ends as an unknown argument. The pointer refers to
// the static table and stays valid.
const OptionRule* findRule(std::string_view name) {
  for (const OptionRule& rule : kRules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

bool parseAll(const std::vector<std::string>& arguments, ParseState& state) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const OptionRule* rule = findRule(argument);
    if (rule == nullptr) return refuse(state, "unknown argument '" + argument + "'");
    if (!rule->takesValue) {
      if (!rule->apply(state, rule->name, {})) return false;
      continue;
    }
    if (i + 1 >= arguments.size()) return refuse(state, argument + " needs a value");
    // The next argument is the value whatever it looks like: "--uid --mic" stores "--mic" as the
    // uid and leaves micSeen false.
    if (!rule->apply(state, rule->name, arguments[++i])) return false;
  }

  // Only these options set the two fields, so they hold the last values given.
  if (state.options.autostart && !state.options.isPrivate)
    return refuse(state, "--autostart 1 requires --private 1");
  if (state.micSeen) {
    // The fixed ids below would overwrite the caller's, so the mix is refused first. With --mic
    // alone, idsGiven stays false although the ids differ from the defaults.
    if (state.explicitIdentitySeen) return refuse(state, "--mic and explicit ids are exclusive");
    state.options.aggregateUID = micAggregateUID;
    state.options.aggregateName = micAggregateName;
    state.options.tapUUID = micTapUUID;
  }
  return true;
}

}  // namespace

// Parsing fills a fresh state, so on failure options is left untouched, and on success it is
// replaced as a whole, earlier contents included.
std::optional<std::string> parseInto(const std::vector<std::string>& arguments, Options& options) {
  ParseState state;
  if (!parseAll(arguments, state)) return std::move(state.failure);
  options = std::move(state.options);
  return std::nullopt;
}

Options parse(const std::vector<std::string>& arguments) {
  Options options;
  if (std::optional<std::string> failure = parseInto(arguments, options)) {
    throw HelperError::badArgs(std::move(*failure));
  }
  return options;
}

}  // namespace tavrin
