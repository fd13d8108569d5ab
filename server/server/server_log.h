#pragma once
// What the server says of itself (start, engine chosen and why, the audio
// system lost or awaited, hand-over, end and why) as JSON lines, each stamped
// in the log with the time and the server's PID. A server the helper started
// has no standard error to read, so the log is where a user finds why it did
// what it did. Standard error keeps only what `serve` always wrote there.

#include <nlohmann/json.hpp>
#include <string>

namespace audio_server {

// False with *error when the path may not be used (see LogFile); the server
// then goes on without one.
bool openServerLog(const std::string& path, std::string* error);

// Text fields may hold any bytes a path can.
// To the log only.
void note(nlohmann::json line);
// To standard error, and to the log.
void say(nlohmann::json line);

}  // namespace audio_server
