#pragma once
// A private simulated audio system for one test: `tavrin-audio-sim serve
// --socket <tmpdir>/sock [--profile FILE]`, started in the constructor (which
// waits until it answers) and stopped with SIGTERM in the destructor.

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace testsupport {

class SimServer {
 public:
  SimServer();                                        // default machine
  explicit SimServer(const nlohmann::json& profile);  // machine from a profile
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  pid_t pid() const { return pid_; }
  const std::string& directory() const { return directory_; }

  // {"TAVRIN_AUDIO_SIM_SOCKET": socketPath()}
  std::map<std::string, std::optional<std::string>> env() const;

  // `tavrin-audio-sim ctl <args...> --socket <path>`: the parsed JSON line;
  // a non-zero exit status adds a test failure and throws.
  nlohmann::json ctl(const std::vector<std::string>& args) const;
  ProcessResult ctlRaw(const std::vector<std::string>& args) const;
  nlohmann::json state() const { return ctl({"state"}); }

  // The built helper with env() merged into opts.env.
  ProcessResult helper(const std::vector<std::string>& args, RunOptions opts = {}) const;

 private:
  void start(const std::optional<nlohmann::json>& profile);

  std::string directory_;
  std::string socketPath_;
  pid_t pid_ = -1;
};

// Waits (up to timeoutSeconds) until something answers on the socket path.
bool waitForSocket(const std::string& path, double timeoutSeconds, pid_t server = -1);

// Removes a directory tree (test scratch space).
void removeTree(const std::string& path);

}  // namespace testsupport
