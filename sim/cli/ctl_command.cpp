// `tavrin-audio-sim ctl <verb> [--flag value ...] [--socket PATH]`: turns the
// flags into a typed JSON request, has the server run it and prints its answer.
#include <unistd.h>

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "jsonl/json_line.h"
#include "sim/cli/code_text.h"
#include "sim/cli/commands.h"
#include "sim/protocol/channel.h"

namespace sim::cli {

namespace {

using nlohmann::json;

enum class Type { text, integer, number, boolean, selector, status, idList, textList, present };

struct Flag {
  const char* name;  // without the dashes
  const char* key;   // in the request
  Type type;
};

const std::map<std::string, std::vector<Flag>>& verbFlags() {
  static const std::map<std::string, std::vector<Flag>> table{
      {"state", {}},
      {"ping", {}},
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

std::optional<json> typed(Type type, const std::string& text) {
  switch (type) {
    case Type::text:
    case Type::textList:
      return json(text);
    case Type::integer:
    case Type::idList: {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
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

int ctlCommand(const std::vector<std::string>& given) {
  // --socket may come before the verb too.
  std::optional<std::string> socketPath;
  std::vector<std::string> args;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (given[i] == "--socket" && i + 1 < given.size()) {
      socketPath = given[++i];
    } else {
      args.push_back(given[i]);
    }
  }
  if (args.empty()) {
    printError("usage: tavrin-audio-sim ctl <verb> [--flag value ...] [--socket PATH]");
    return 2;
  }
  const auto verb = verbFlags().find(args[0]);
  if (verb == verbFlags().end()) {
    printError("unknown verb '" + args[0] + "'");
    return 2;
  }
  json request = {{"verb", args[0]}};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const Flag* flag = nullptr;
    for (const auto& f : verb->second) {
      if (arg == std::string("--") + f.name) flag = &f;
    }
    if (flag == nullptr) {
      printError("unknown option '" + arg + "' for " + args[0]);
      return 2;
    }
    std::optional<json> value;
    if (flag->type == Type::present) {
      value = json(true);
    } else if (i + 1 < args.size()) {
      value = typed(flag->type, args[++i]);
    }
    if (!value) {
      printError("bad or missing value for " + arg);
      return 2;
    }
    if (flag->type == Type::idList || flag->type == Type::textList) {
      request[flag->key].push_back(*value);
    } else {
      request[flag->key] = *value;
    }
  }

  const auto channel = connectToServer(socketPath);
  if (!channel) return 1;
  wire::Request call;
  call.call = wire::Call::ctl;
  call.data = jsonl::jsonLine(request);
  if (call.data == jsonl::kFallbackLine) {
    printError("the flags of " + args[0] + " must be UTF-8 text");
    return 2;
  }
  std::vector<wire::Notification> notices;
  const auto response = channel->call(call, notices);
  if (!response) {
    printError("the audio system went away");
    return 1;
  }
  // The server's answer in the one line form every program of the system writes.
  const json answer = json::parse(response->data, nullptr, false);
  const std::string line = (answer.is_discarded() ? response->data : jsonl::jsonLine(answer)) + "\n";
  [[maybe_unused]] const auto written = ::write(response->status == 0 ? 1 : 2, line.data(), line.size());
  return response->status == 0 ? 0 : 1;
}

}  // namespace sim::cli
