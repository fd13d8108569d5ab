// `tavrin-audio-sim ctl <verb> [--flag value ...] [--socket PATH]`: turns the
// flags into a typed JSON request, has the server run it and prints its answer.
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "jsonl/json_line.h"
#include "sim/cli/code_text.h"
#include "sim/cli/commands.h"
#include "sim/cli/ctl_request.h"
#include "sim/protocol/channel.h"

namespace sim::cli {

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
  std::string error;
  const auto request = ctlRequest(args, &error);
  if (!request) {
    printError(error);
    return 2;
  }

  const auto channel = connectToServer(socketPath);
  if (!channel) return 1;
  wire::Request call;
  call.call = wire::Call::ctl;
  call.data = jsonl::jsonLine(*request);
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
  const nlohmann::json answer = nlohmann::json::parse(response->data, nullptr, false);
  const std::string line = (answer.is_discarded() ? response->data : jsonl::jsonLine(answer)) + "\n";
  [[maybe_unused]] const auto written = ::write(response->status == 0 ? 1 : 2, line.data(), line.size());
  return response->status == 0 ? 0 : 1;
}

}  // namespace sim::cli
