#pragma once
// The sub-commands of tavrin-audio-server.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/protocol/channel.h"

namespace audio_server::cli {

int serveCommand(const std::vector<std::string>& args);
int ctlCommand(const std::vector<std::string>& args);
int recordCommand(const std::vector<std::string>& args);
int playCommand(const std::vector<std::string>& args);

// {"error": message} on standard error.
void printError(const std::string& message);

// How long a connect, or a call's answer, may take: a server that is stopped
// or cannot accept fails the command instead of holding it.
inline constexpr std::chrono::milliseconds kServerAnswerWait{5000};

// A channel to the server at --socket (or the usual location); nullptr, with
// the error printed, when none of this user answers there. Its connect and
// each call wait at most kServerAnswerWait.
std::unique_ptr<wire::Channel> connectToServer(const std::optional<std::string>& socketPath);

}  // namespace audio_server::cli
