#pragma once
// The private PipeWire this test process runs against, started once before the
// first test (ctest runs each test in a process of its own, so parallel tests
// never share one). A test that changes the graph gets a fresh daemon: the
// next test to ask for it restarts it first.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/helper_runs.h"
#include "support/private_pipewire.h"
#include "support/server_fixture.h"

namespace pwtest {

// The instance, untouched by any earlier test of this process.
testsupport::PrivatePipeWire& freshDaemon();

// A tavrin-audio-server on the pipewire engine, serving a socket of its own.
std::unique_ptr<testsupport::TestServer> pipewireServer(testsupport::PrivatePipeWire& pw);

// Polls (every 20 ms, up to the bound) until done() holds; whether it did.
bool eventually(const std::function<bool()>& done, double seconds = 5);

// Every test on the PipeWire engine: a fresh daemon and a server driving it.
class PipeWireEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pw = &freshDaemon();
    server = pipewireServer(*pw);
  }
  void TearDown() override { server.reset(); }

  testsupport::Json ok(const std::vector<std::string>& args) const {
    return testsupport::runOk(*server, args);
  }
  // The helper's ID of the device with this UID, as `list-devices` gives it.
  std::uint32_t deviceId(const std::string& uid) const {
    for (const testsupport::Json& d : ok({"list-devices"})) {
      if (d.value("uid", "") == uid) return d["id"];
    }
    ADD_FAILURE() << "no device " << uid;
    return 0;
  }

  testsupport::PrivatePipeWire* pw = nullptr;
  std::unique_ptr<testsupport::TestServer> server;
};

}  // namespace pwtest
