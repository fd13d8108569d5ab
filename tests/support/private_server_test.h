/*
 * Gives each test a fresh server through the fixture's sim member, which gtest builds and destroys
 * along with the fixture object. The wrappers pass that server to free helpers, so a test body
 * need not name it.
 */
#pragma once
// A private server per test, and the calls the tests make of it most.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/audio_state.h"
#include "support/helper_runs.h"
#include "support/server_fixture.h"

namespace testsupport {

class PrivateServerTest : public ::testing::Test {
 protected:
  Json ok(const std::vector<std::string>& args) const { return runOk(sim, args); }
  // The namespace is spelled out because plain fault would find this member and hide the free
  // function.
  void fault(const std::vector<std::string>& args) const { testsupport::fault(sim, args); }

  std::uint32_t addProcess(int pid) const { return testsupport::addProcess(sim, pid); }
  std::uint32_t addTap(const std::string& uuid, const std::vector<std::string>& extra = {}) const {
    return testsupport::addTap(sim, uuid, extra);
  }
  std::uint32_t addAggregate(const std::string& uid, const std::vector<std::string>& extra = {}) const {
    return testsupport::addAggregate(sim, uid, extra);
  }

  // Fetches the state anew on each call, so a result kept from earlier does not follow later
  // changes.
  std::vector<Json> taps(const std::string& uuid) const { return tapsIn(sim.state(), uuid); }
  std::vector<Json> devices(const std::string& uid) const { return devicesIn(sim.state(), uid); }

  Json startSystem(const std::vector<std::string>& extra = {}) const {
    return testsupport::startSystem(sim, extra);
  }

  TestServer sim;
};

}  // namespace testsupport
