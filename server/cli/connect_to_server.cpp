#include "server/cli/commands.h"
#include "server/protocol/socket_location.h"
#include "server/protocol/unix_socket.h"

namespace audio_server::cli {

std::unique_ptr<wire::Channel> connectToServer(const std::optional<std::string>& socketPath) {
  std::string error;
  const auto location = audio_server::wire::locateSim(socketPath, &error);
  if (!location) {
    printError(error);
    return nullptr;
  }
  // A server that has stopped accepting leaves its backlog full: connecting
  // would wait for room without end.
  const int fd = wire::connectOwnServer(location->socketPath, kServerAnswerWait);
  if (fd < 0) {
    printError("no audio system answers at " + location->socketPath);
    return nullptr;
  }
  auto channel = std::make_unique<wire::Channel>(fd);
  channel->limitCalls(kServerAnswerWait);
  return channel;
}

}  // namespace audio_server::cli
