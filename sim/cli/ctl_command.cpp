// `tavrin-audio-sim ctl <verb> [--flag value ...] [--socket PATH]`: turns the
// flags into a typed JSON request, has the server run it and prints its answer.
#include <unistd.h>

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "sim/cli/code_text.h"
#include "sim/cli/commands.h"
#include "sim/model/ctl_verbs.h"
#include "sim/protocol/channel.h"

namespace sim::cli {

namespace {

using nlohmann::json;

std::optional<json> typed(CtlArg type, const std::string& text) {
  switch (type) {
    case CtlArg::text:
    case CtlArg::textList:
      return json(text);
    case CtlArg::integer:
    case CtlArg::idList: {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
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
  if (args[0] == "--help" || args[0] == "help" || args[0] == "-h") {
    const std::string text =
        "usage: tavrin-audio-sim ctl <verb> [--flag value ...] [--socket PATH]\nverbs:\n" + ctlVerbsHelp();
    [[maybe_unused]] const auto written = ::write(1, text.data(), text.size());
    return 0;
  }
  const CtlVerb* verb = findCtlVerb(args[0]);
  if (verb == nullptr) {
    printError("unknown verb '" + args[0] + "'");
    return 2;
  }
  json request = {{"verb", args[0]}};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const CtlFlag* flag = nullptr;
    for (const auto& f : verb->flags) {
      if (arg == std::string("--") + f.name) flag = &f;
    }
    if (flag == nullptr) {
      printError("unknown option '" + arg + "' for " + args[0]);
      return 2;
    }
    std::optional<json> value;
    if (flag->type == CtlArg::present) {
      value = json(true);
    } else if (i + 1 < args.size()) {
      value = typed(flag->type, args[++i]);
    }
    if (!value) {
      printError("bad or missing value for " + arg);
      return 2;
    }
    if (flag->type == CtlArg::idList || flag->type == CtlArg::textList) {
      request[flag->key].push_back(*value);
    } else {
      request[flag->key] = *value;
    }
  }

  const auto channel = connectToServer(socketPath);
  if (!channel) return 1;
  wire::Request call;
  call.call = wire::Call::ctl;
  call.data = request.dump();
  std::vector<wire::Notification> notices;
  const auto response = channel->call(call, notices);
  if (!response) {
    printError("the audio system went away");
    return 1;
  }
  const std::string line = response->data + "\n";
  [[maybe_unused]] const auto written = ::write(response->status == 0 ? 1 : 2, line.data(), line.size());
  return response->status == 0 ? 0 : 1;
}

}  // namespace sim::cli
