#pragma once
// Running the helper as a host does and checking what it wrote: one JSON line
// and status 0, or one error line, nothing on standard output and its status.
// The same checks read a run in this process (runInProcess).

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/background_process.h"
#include "support/run_process.h"
#include "support/server_fixture.h"

namespace testsupport {

using Json = nlohmann::json;

// Status 0, nothing on standard error, exactly one line on standard output: that line, parsed.
Json expectOk(const ProcessResult& result);
// The status, nothing on standard output, one line on standard error: its "error" payload.
Json expectError(const ProcessResult& result, int exitCode);
// The status and exactly this error line.
void expectFailure(const ProcessResult& result, int exitCode, const Json& payload);

inline Json runOk(const TestServer& sim, const std::vector<std::string>& args) {
  return expectOk(sim.helper(args));
}
inline Json runFailing(const TestServer& sim, const std::vector<std::string>& args, int exitCode) {
  return expectError(sim.helper(args), exitCode);
}

// `start-system` with the options given; its result line. Exactly one
// aggregate and one tap with its identities must exist afterwards.
Json startSystem(const TestServer& sim, const std::vector<std::string>& extra = {});

// The command line run by this process's entry (the installed audio system
// answers its calls), standard output and error captured.
ProcessResult runInProcess(const std::vector<std::string>& args);

// The helper left running against the server.
std::unique_ptr<BackgroundProcess> startHelper(const TestServer& sim, const std::vector<std::string>& args);

// The next line, parsed; fails the test on a timeout, the end of output or a line that is no JSON.
Json nextLine(BackgroundProcess& process, double timeoutSeconds = 10);

// Lines are read until the one with this event; the ones passed over are kept in skipped, if given.
Json nextEvent(BackgroundProcess& process, std::string_view event, double timeoutSeconds = 10,
               std::vector<Json>* skipped = nullptr);

}  // namespace testsupport
