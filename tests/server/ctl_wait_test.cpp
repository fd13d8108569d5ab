// ctl against a server that cannot answer: stopped, or with a backlog so full
// that it accepts no connection. Every verb gives up in bounded time with an
// error line and status 1, and works again once the server does.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/server_fixture.h"
#include "support/stopped_server.h"

namespace {

using nlohmann::json;

TEST(CtlWait, AServerThatCannotAnswerFailsEveryVerbInBoundedTime) {
  testsupport::TestServer sim;
  for (const bool fullBacklog : {false, true}) {
    SCOPED_TRACE(fullBacklog ? "a server that cannot accept" : "a stopped server");
    {
      const testsupport::Stopped stopped(sim.pid());
      std::optional<testsupport::FullBacklog> backlog;
      if (fullBacklog) {
        backlog.emplace(sim.socketPath());
        ASSERT_TRUE(backlog->full());
      }
      for (const std::vector<std::string>& verb :
           std::vector<std::vector<std::string>>{{"ping"}, {"state"}, {"add-process", "--pid", "4242"}}) {
        SCOPED_TRACE(verb.front());
        const auto start = std::chrono::steady_clock::now();
        const testsupport::ProcessResult result = sim.ctlRaw(verb);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(result.termSignal, 0) << "ctl never ended";
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(json::parse(result.err, nullptr, false).contains("error")) << result.err;
        EXPECT_LT(took, 15);
      }
    }
    const testsupport::ProcessResult ping = sim.ctlRaw({"ping"});
    EXPECT_EQ(ping.exitCode, 0) << ping.err;
    EXPECT_EQ(json::parse(ping.out, nullptr, false).value("pid", 0), sim.pid());
  }
}

}  // namespace
