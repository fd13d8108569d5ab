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
  const int fd = wire::connectOwnServer(location->socketPath);
  if (fd < 0) {
    printError("no audio system answers at " + location->socketPath);
    return nullptr;
  }
  return std::make_unique<wire::Channel>(fd);
}

}  // namespace audio_server::cli
