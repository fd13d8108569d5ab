#pragma once
// The per-user default socket location, where the helper starts a server
// itself, under a runtime directory of the test's own. Whatever server a test
// started there is stopped after it.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/processes_mentioning.h"
#include "support/scratch_dir.h"

namespace testsupport {

class OnDemandLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = dir_.path() + "/run";
    std::filesystem::create_directory(runtime_);
    socket_ = runtime_ + "/tavrin-audio-server/socket";
  }
  void TearDown() override { stopProcessesMentioning(socket_); }

  // A child's environment that leads it to this location only.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_RUNTIME_DIR", runtime_}, {"TAVRIN_AUDIO_SERVER_SOCKET", std::nullopt}};
  }

  // The PID the server serving the location wrote into its lock file.
  pid_t lockHolder() const {
    std::ifstream lock(socket_ + ".lock");
    pid_t pid = 0;
    lock >> pid;
    return pid;
  }

  ScratchDir dir_;
  std::string runtime_, socket_;
};

}  // namespace testsupport
