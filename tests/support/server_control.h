#pragma once
// A simulated audio system a test sets up and inspects with `ctl` verbs: a
// private server (TestServer) or the model in this process
// (InProcessAudioSystem). The helpers below work on either.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

using Json = nlohmann::json;

class ServerControl {
 public:
  virtual ~ServerControl() = default;

  // Runs one typed request ({"verb": ..., arguments}); a verb that fails adds
  // a test failure and throws.
  virtual Json runVerb(const Json& request) const = 0;

  // The verb and flags as `tavrin-audio-server ctl` takes them (no --socket).
  Json ctl(const std::vector<std::string>& args) const;
  Json state() const { return ctl({"state"}); }
};

// Stages a fault: the flags of `ctl fail` (--call C --status S ...).
void fault(const ServerControl& sim, std::vector<std::string> args);
void clearFaults(const ServerControl& sim);

// Set-up verbs that answer an object ID; extra: more flags of the verb.
std::uint32_t addProcess(const ServerControl& sim, int pid, const std::vector<std::string>& extra = {});
std::uint32_t addDevice(const ServerControl& sim, const std::string& uid,
                        const std::vector<std::string>& extra = {});
std::uint32_t addTap(const ServerControl& sim, const std::string& uuid,
                     const std::vector<std::string>& extra = {});
std::uint32_t addAggregate(const ServerControl& sim, const std::string& uid,
                           const std::vector<std::string>& extra = {});

std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail);

}  // namespace testsupport
