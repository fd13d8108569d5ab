#pragma once
// A private simulated audio system for one test: `tavrin-audio-sim serve
// --socket <tmpdir>/sock [--profile FILE]`, started in the constructor (which
// waits until it answers) and stopped with SIGTERM in the destructor. Verbs
// go to it over one connection of the test's own, as `ctl` would send them.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/protocol/channel.h"
#include "support/run_process.h"
#include "support/sim_control.h"

namespace testsupport {

class SimServer final : public SimControl {
 public:
  SimServer();                                        // default machine
  explicit SimServer(const nlohmann::json& profile);  // machine from a profile
  // A default machine serving a path of the caller's (whose directory is left
  // alone), so that a test can stop one server and start the next there.
  static std::unique_ptr<SimServer> at(const std::string& socketPath);
  ~SimServer() override;
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  pid_t pid() const { return pid_; }
  const std::string& directory() const { return directory_; }

  // {"TAVRIN_AUDIO_SIM_SOCKET": socketPath()}
  std::map<std::string, std::optional<std::string>> env() const;

  Json runVerb(const Json& request) const override;
  // The `tavrin-audio-sim ctl <args...> --socket <path>` command itself.
  ProcessResult ctlRaw(const std::vector<std::string>& args) const;

  // The built helper with env() merged into opts.env.
  ProcessResult helper(const std::vector<std::string>& args, RunOptions opts = {}) const;

 private:
  struct AtPath {};
  SimServer(AtPath, const std::string& socketPath);
  void start(const std::optional<nlohmann::json>& profile);

  bool ownsDirectory_ = true;
  std::string directory_;
  std::string socketPath_;
  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<sim::wire::Channel> channel_;
};

// Waits (up to timeoutSeconds) until something answers on the socket path.
bool waitForSocket(const std::string& path, double timeoutSeconds, pid_t server = -1);

// Removes a directory tree (test scratch space).
void removeTree(const std::string& path);

// Waits (up to timeoutSeconds) for a process to end, child or not; true when it has.
bool waitForExit(pid_t pid, double timeoutSeconds);

}  // namespace testsupport
