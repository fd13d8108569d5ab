#pragma once
// The tables of failure cases on PipeWire: a fresh server on the test's
// private daemon per row, the row's processes pw-play players that end with
// the row, and pw-dump as the judge of what a row leaves: the tap nodes
// and the aggregates' source nodes the server's state names, and when it names
// none, the graph's nodes and links exactly as they were.

#include <map>
#include <memory>

#include "support/background_process.h"
#include "support/engine_under_test.h"
#include "support/pipewire_tools.h"
#include "support/private_pipewire.h"

namespace pwtest {

class PipeWireEngineUnderTest final : public testsupport::EngineUnderTest {
 public:
  explicit PipeWireEngineUnderTest(testsupport::PrivatePipeWire& pw) : pw_(pw) {}

  std::unique_ptr<testsupport::TestServer> server() override;
  pid_t process(const testsupport::TestServer& server, int rowPid) override;
  void mark(const testsupport::TestServer& server) override;
  void expectShowsState(const testsupport::TestServer& server) override;
  void expectAsMarked() override;
  // The graph's: the settings metadata's forced rate, else its clock rate.
  std::optional<double> systemRate() override;

 private:
  testsupport::PrivatePipeWire& pw_;
  std::string tone_;
  std::map<int, std::unique_ptr<testsupport::BackgroundProcess>> players_;  // the row's, by row PID
  testsupport::GraphSets marked_;
};

}  // namespace pwtest
