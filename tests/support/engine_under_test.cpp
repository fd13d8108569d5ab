/*
 * Makes the processes a row names by fixed PIDs and puts the PIDs the engine gave them into the
 * row's arguments.
 */
#include "support/engine_under_test.h"

#include "support/server_control.h"

namespace testsupport {

pid_t SimEngineUnderTest::process(const TestServer& server, int rowPid) {
  addProcess(server, rowPid);
  return rowPid;
}

RowPids makeProcesses(EngineUnderTest& engine, const TestServer& server, const std::vector<int>& rowPids) {
  RowPids pids;
  // A row PID listed twice is made twice, and the later process's PID is kept.
  for (const int rowPid : rowPids) pids[rowPid] = engine.process(server, rowPid);
  return pids;
}

std::vector<std::string> withPids(std::vector<std::string> args, const RowPids& pids) {
  for (auto& arg : args) {
    for (const auto& [rowPid, pid] : pids) {
      if (arg == std::to_string(rowPid)) arg = std::to_string(pid);
    }
  }
  return args;
}

}  // namespace testsupport
