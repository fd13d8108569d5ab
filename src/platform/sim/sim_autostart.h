#pragma once
#ifndef TAVRIN_SIM_BACKEND_INTERNALS
#error "a header of the sim backend, private to src/platform/sim/ and its tests"
#endif
// Starting the per-user simulated audio system on demand.

#include <string>

namespace platform {

// Starts the server program (empty: the tavrin-audio-sim that sits beside
// this executable) as `serve --socket socketPath`, detached from this process
// (own session, standard descriptors on /dev/null). Does not wait for it to
// answer.
bool startSimServer(const std::string& socketPath, const std::string& program = {});

}  // namespace platform
