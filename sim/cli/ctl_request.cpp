// The `ctl` command line as a typed request: the flags of each verb and the
// types of their values.
#include "sim/cli/ctl_request.h"

#include <charconv>
#include <map>

#include "sim/cli/code_text.h"

namespace sim::cli {

namespace {

using nlohmann::json;

// How a flag's text becomes JSON, and what repeating it does: idList and textList gather the
// values of repeated flags into an array, present takes no value from the command line, and the
// others hold one value.
enum class Type { text, integer, number, boolean, selector, status, idList, textList, present };

// Ties a command-line flag to its key in the request. The two may differ: add-tap's --mute becomes
// muteBehavior, and each --process goes into processes.
struct Flag {
  const char* name;  // without the dashes
  const char* key;   // in the request
  Type type;
};

// The table is built on the first call and kept for the life of the program, so ctlRequest may
// hold pointers into it. A verb with an empty list takes no flags. Flags belong to their verb:
// --mute is text for add-device but an integer for add-tap.
const std::map<std::string, std::vector<Flag>>& verbFlags() {
  static const std::map<std::string, std::vector<Flag>> table{
      {"state", {}},
      {"ping", {}},
      {"shutdown", {}},
      {"add-process",
       {{"pid", "pid", Type::integer},
        {"bundle", "bundleID", Type::text},
        {"running", "running", Type::boolean},
        {"output", "output", Type::boolean}}},
      {"remove-process", {{"pid", "pid", Type::integer}}},
      {"add-device",
       {{"uid", "uid", Type::text},
        {"name", "name", Type::text},
        {"in", "in", Type::integer},
        {"out", "out", Type::integer},
        {"rate", "rate", Type::number},
        {"mute", "mute", Type::text},
        {"volume", "volume", Type::text},
        {"mute-settable", "muteSettable", Type::boolean},
        {"volume-settable", "volumeSettable", Type::boolean},
        {"alive", "alive", Type::boolean}}},
      {"remove-device", {{"uid", "uid", Type::text}, {"id", "id", Type::integer}}},
      {"remove-object", {{"id", "id", Type::integer}}},
      {"set-alive",
       {{"uid", "uid", Type::text}, {"id", "id", Type::integer}, {"alive", "alive", Type::boolean}}},
      {"set-running",
       {{"uid", "uid", Type::text}, {"id", "id", Type::integer}, {"running", "running", Type::boolean}}},
      {"set-default",
       {{"output", "output", Type::text},
        {"input", "input", Type::text},
        {"output-id", "outputId", Type::integer},
        {"input-id", "inputId", Type::integer}}},
      {"set-rate", {{"uid", "uid", Type::text}, {"id", "id", Type::integer}, {"rate", "rate", Type::number}}},
      {"add-tap",
       {{"uuid", "uuid", Type::text},
        {"uid-text", "uidText", Type::text},
        {"name", "name", Type::text},
        {"exclusive", "exclusive", Type::boolean},
        {"mono", "mono", Type::boolean},
        {"private", "private", Type::boolean},
        {"mute", "muteBehavior", Type::integer},
        {"process", "processes", Type::idList}}},
      {"add-aggregate",
       {{"uid", "uid", Type::text},
        {"name", "name", Type::text},
        {"tap", "taps", Type::textList},
        {"private", "private", Type::boolean},
        {"autostart", "autostart", Type::boolean}}},
      {"fail",
       {{"call", "call", Type::text},
        {"status", "status", Type::status},
        {"selector", "selector", Type::selector},
        {"object", "object", Type::integer},
        {"times", "times", Type::integer},
        {"no-string", "noValue", Type::present},
        {"short", "short", Type::integer},
        {"ignore", "ignore", Type::present},
        {"scope", "scope", Type::selector},
        {"element", "element", Type::integer}}},
      {"clear-faults", {}},
      {"notify", {{"object", "object", Type::integer}, {"selector", "selector", Type::selector}}},
  };
  return table;
}

// Converts one value, or gives nothing when the text does not fit the type. For the list types it
// converts a single element; ctlRequest does the gathering.
std::optional<json> typed(Type type, const std::string& text) {
  switch (type) {
    case Type::text:
    case Type::textList:
      return json(text);
    case Type::integer:
    case Type::idList: {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The number must fill the whole text: 12x parses as 12 but stops before the x and is
      // refused. Empty text and values beyond 64 bits fail through the error code.
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return json(value);
    }
    case Type::number: {
      double value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return json(value);
    }
    case Type::boolean:
      // Just these four spellings count; yes or TRUE is refused rather than read as false.
      if (text == "1" || text == "true") return json(true);
      if (text == "0" || text == "false") return json(false);
      return std::nullopt;
    case Type::selector:
      if (auto code = selectorFromText(text)) return json(*code);
      return std::nullopt;
    case Type::status:
      if (auto status = statusFromText(text)) return json(*status);
      return std::nullopt;
    case Type::present:
      return json(true);
  }
  return std::nullopt;
}

}  // namespace

// Walks the arguments once, matching each against the flags of its verb, and stops at the first
// mistake with *error set and no request. A flag that was not given leaves no key behind, so the
// request tells it apart from one given as 0 or false.
std::optional<json> ctlRequest(const std::vector<std::string>& args, std::string* error) {
  if (args.empty()) {
    *error = "usage: tavrin-audio-sim ctl <verb> [--flag value ...] [--socket PATH]";
    return std::nullopt;
  }
  const auto verb = verbFlags().find(args[0]);
  if (verb == verbFlags().end()) {
    *error = "unknown verb '" + args[0] + "'";
    return std::nullopt;
  }
  json request = {{"verb", args[0]}};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const Flag* flag = nullptr;
    for (const auto& f : verb->second) {
      if (arg == std::string("--") + f.name) flag = &f;
    }
    if (flag == nullptr) {
      *error = "unknown option '" + arg + "' for " + args[0];
      return std::nullopt;
    }
    std::optional<json> value;
    if (flag->type == Type::present) {
      value = json(true);
    } else if (i + 1 < args.size()) {
      // Whatever comes next is the value, even when it starts with dashes: --name --mono gives the
      // name "--mono". A flag in last place has nothing to take, so value stays empty and is
      // reported below.
      value = typed(flag->type, args[++i]);
    }
    if (!value) {
      *error = "bad or missing value for " + arg;
      return std::nullopt;
    }
    if (flag->type == Type::idList || flag->type == Type::textList) {
      // The first push_back turns the new key's null into an array, so --process 5 --process 7
      // gives processes [5,7].
      request[flag->key].push_back(*value);
    } else {
      // Given twice, the later value replaces the earlier one.
      request[flag->key] = *value;
    }
  }
  return request;
}

}  // namespace sim::cli
