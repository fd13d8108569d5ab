#pragma once
// The helper as a host runs it on a desktop: no socket named, so it uses (and
// starts) the server at the default location in the private runtime directory.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "pipewire/pipewire_environment.h"
#include "support/pipewire_tools.h"
#include "support/processes_mentioning.h"

namespace pwtest {

inline std::set<std::string> uidsOf(const testsupport::Json& listed) {
  std::set<std::string> uids;
  if (!listed.is_array()) return uids;
  for (const testsupport::Json& d : listed) uids.insert(d.value("uid", ""));
  return uids;
}

inline const std::set<std::string> kPipeWireDevices{"speakers", "headphones", "microphone"};

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    pw = &freshDaemon();
    socket = pw->runtimeDir() + "/tavrin-audio-server/socket";
  }
  void TearDown() override { testsupport::stopProcessesMentioning(socket); }

  testsupport::ProcessResult helper(const std::vector<std::string>& args) const {
    testsupport::RunOptions opts;
    opts.env = pw->env();
    opts.timeoutSeconds = 20;
    return testsupport::runProcess(TAVRIN_HELPER_BIN, args, opts);
  }
  testsupport::Json ok(const std::vector<std::string>& args) const {
    return testsupport::expectOk(helper(args));
  }

  // What the serving server says of itself.
  testsupport::Json serverState() const {
    const auto state = testsupport::runProcess(TAVRIN_SERVER_BIN, {"ctl", "state", "--socket", socket});
    EXPECT_EQ(state.exitCode, 0) << state.err;
    return testsupport::Json::parse(state.out, nullptr, false);
  }
  pid_t serverPid() const {
    std::ifstream lock(socket + ".lock");
    pid_t pid = 0;
    lock >> pid;
    return pid;
  }
  // The autostarted server's log, where the helper asks for it.
  std::string logPath() const {
    return pw->env().at("XDG_STATE_HOME").value() + "/tavrin-audio-server/server.log";
  }
  // The serving server's scheduling state and where it sleeps, for a failure's message.
  std::string serverCondition() const {
    const std::string proc = "/proc/" + std::to_string(serverPid());
    std::ifstream status(proc + "/status"), wchan(proc + "/wchan");
    std::string line, state, sleeping;
    while (std::getline(status, line) && state.empty()) {
      if (line.rfind("State:", 0) == 0) state = line;
    }
    std::getline(wchan, sleeping);
    return "server " + std::to_string(serverPid()) + " " + state + " wchan " + sleeping;
  }
  std::string logText() const {
    std::ifstream file(logPath());
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  testsupport::PrivatePipeWire* pw = nullptr;
  std::string socket;
};

}  // namespace pwtest
