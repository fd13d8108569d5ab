// `tavrin-audio-server ctl <verb> [--flag value ...] [--socket PATH]`: turns the
// flags into a typed JSON request, has the server run it and prints its answer.
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "jsonl/json_line.h"
#include "server/cli/commands.h"
#include "server/cli/ctl_request.h"
#include "server/model/ctl_verbs.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/channel.h"

namespace audio_server::cli {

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
  if (!args.empty() && (args[0] == "--help" || args[0] == "help" || args[0] == "-h")) {
    const std::string text =
        "usage: tavrin-audio-server ctl <verb> [--flag value ...] [--socket PATH]\nverbs:\n" + ctlVerbsHelp();
    [[maybe_unused]] const auto written = ::write(1, text.data(), text.size());
    return 0;
  }
  std::string error;
  const auto request = ctlRequest(args, &error);
  if (!request) {
    printError(error);
    return 2;
  }
  // The line writer refuses what JSON cannot carry (text that is not UTF-8, NaN).
  if (jsonl::jsonLine(*request) == jsonl::kFallbackLine) {
    printError("the flags of " + args[0] + " must be UTF-8 text");
    return 2;
  }

  const auto channel = connectToServer(socketPath);
  if (!channel) return 1;
  wire::Request call;
  call.call = wire::Call::ctl;
  call.data = wire::encodeJson(*request);
  std::vector<wire::Notification> notices;
  const auto response = channel->call(call, notices);
  if (!response) {
    printError(channel->timedOut()
                   ? "the audio system did not answer within " +
                         std::to_string(kServerAnswerWait.count()) + " ms"
                   : "the audio system went away");
    return 1;
  }
  // The server's answer in the one line form every program of the system writes.
  const auto answer = wire::decodeJson(response->data);
  const std::string line = (answer ? jsonl::jsonLine(*answer) : response->data) + "\n";
  [[maybe_unused]] const auto written = ::write(response->status == 0 ? 1 : 2, line.data(), line.size());
  return response->status == 0 ? 0 : 1;
}

}  // namespace audio_server::cli
