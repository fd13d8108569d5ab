#pragma once
// The engine a table of cases runs on, so that one set of rows judges both
// engines: it gives fresh servers, makes processes appear that play audio,
// and judges what a row leaves in the audio system beyond the server's own
// `ctl state` (on the simulated machine the state is the whole system).

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/server_fixture.h"

namespace testsupport {

class EngineUnderTest {
 public:
  virtual ~EngineUnderTest() = default;

  // A fresh server on this engine, answering calls.
  virtual std::unique_ptr<TestServer> server() = 0;

  // A process of the server's machine that plays audio; its PID there. A row
  // names it by a fixed PID of its own (`rowPid`): the simulated machine adds
  // a process with that very PID, a real audio system runs a player.
  virtual pid_t process(const TestServer& server, int rowPid) = 0;

  // Remembers what the audio system shows now, once it has settled, as what a
  // row must leave when it says nothing (or nothing new) is left.
  virtual void mark(const TestServer& server) { (void)server; }
  // The audio system shows the taps and aggregates of the server's state and
  // no others; when the state holds none, exactly what it showed at mark().
  virtual void expectShowsState(const TestServer& server) { (void)server; }
  // The audio system shows exactly what it showed at mark().
  virtual void expectAsMarked() {}

  // The one rate the audio system runs every device at, as its own tools show
  // it; none where each device keeps a clock of its own (the simulated machine).
  virtual std::optional<double> systemRate() { return std::nullopt; }
};

// The simulated machine: `ctl add-process` makes a process with the row's PID.
class SimEngineUnderTest final : public EngineUnderTest {
 public:
  std::unique_ptr<TestServer> server() override { return TestServer::launched({}); }
  pid_t process(const TestServer& server, int rowPid) override;
};

// Processes a row names by fixed PIDs, made on the engine: row PID -> PID there.
using RowPids = std::map<int, pid_t>;
RowPids makeProcesses(EngineUnderTest& engine, const TestServer& server, const std::vector<int>& rowPids);

// The arguments with every one that is a row PID's text given that process's PID on the engine.
std::vector<std::string> withPids(std::vector<std::string> args, const RowPids& pids);

}  // namespace testsupport
