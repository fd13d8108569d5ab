#pragma once
#ifndef TAVRIN_SERVER_BACKEND_INTERNALS
#error "a header of the server backend, private to src/platform/server/ and its tests"
#endif
// Where a server the helper starts keeps its log: the XDG state directory,
// $XDG_STATE_HOME (when absolute) or else $HOME/.local/state, then
// tavrin-audio-server/server.log. Nothing else (no option, no other variable)
// moves it; the server refuses a directory that is not its user's own.

#include <optional>
#include <string>

namespace platform {

// None when neither variable names an absolute directory.
std::optional<std::string> serverLogPath();

}  // namespace platform
