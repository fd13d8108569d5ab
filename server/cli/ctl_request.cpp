// The `ctl` command line as a typed request: the flags of each verb come from
// the verb table, the types of their values from the flags.
#include "server/cli/ctl_request.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "server/cli/code_text.h"
#include "server/model/ctl_verbs.h"

namespace audio_server::cli {

namespace {

using nlohmann::json;

// Converts one flag value; nullopt means the text does not fit the type. List types yield a single
// element here, which ctlRequest appends to the array.
std::optional<json> typed(CtlArg type, const std::string& text) {
  switch (type) {
    case CtlArg::text:
    case CtlArg::textList:
      return json(text);
    case CtlArg::integer:
    case CtlArg::idList: {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // Parsing must reach the end of the text: "12x" stops at the x and is refused, as is an
      // empty string.
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return json(value);
    }
    case CtlArg::number: {
      double value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return json(value);
    }
    case CtlArg::boolean:
      if (text == "1" || text == "true") return json(true);
      if (text == "0" || text == "false") return json(false);
      return std::nullopt;
    case CtlArg::selector:
      if (auto code = selectorFromText(text)) return json(*code);
      return std::nullopt;
    case CtlArg::status:
      if (auto status = statusFromText(text)) return json(*status);
      return std::nullopt;
    case CtlArg::present:
      return json(true);
  }
  return std::nullopt;
}

}  // namespace

// Looks each flag up in the verb's table and stores its value under the flag's key. error must not
// be null and is written only on failure.
std::optional<json> ctlRequest(const std::vector<std::string>& args, std::string* error) {
  if (args.empty()) {
    *error = "usage: tavrin-audio-server ctl <verb> [--flag value ...] [--socket PATH]";
    return std::nullopt;
  }
  const CtlVerb* verb = findCtlVerb(args[0]);
  if (verb == nullptr) {
    *error = "unknown verb '" + args[0] + "'";
    return std::nullopt;
  }
  json request = {{"verb", args[0]}};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const CtlFlag* flag = nullptr;
    for (const auto& f : verb->flags) {
      if (arg == std::string("--") + f.name) flag = &f;
    }
    if (flag == nullptr) {
      *error = "unknown option '" + arg + "' for " + args[0];
      return std::nullopt;
    }
    std::optional<json> value;
    if (flag->type == CtlArg::present) {
      value = json(true);
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, even one starting with "--". A flag at the
      // end of the line leaves value empty and fails below.
      value = typed(flag->type, args[++i]);
    }
    if (!value) {
      *error = "bad or missing value for " + arg;
      return std::nullopt;
    }
    if (flag->type == CtlArg::idList || flag->type == CtlArg::textList) {
      // A key seen for the first time is null, and push_back turns null into an array: one flag
      // gives [5], a second [5,7]. Other flags overwrite, so the last one wins.
      request[flag->key].push_back(*value);
    } else {
      request[flag->key] = *value;
    }
  }
  // Checked once the request is complete, so the order of the flags makes no difference.
  if (auto clash = contradictoryFlags(request)) {
    *error = std::move(*clash);
    return std::nullopt;
  }
  return request;
}

}  // namespace audio_server::cli
