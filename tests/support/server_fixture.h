#pragma once
// A private audio server for one test: `tavrin-audio-server serve --socket
// <tmpdir>/sock [--profile FILE] [more serve flags]`, started in the
// constructor (which waits until it answers) and stopped with SIGTERM in the
// destructor. Verbs go to it over one connection of the test's own, as `ctl`
// would send them.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/protocol/channel.h"
#include "support/run_process.h"
#include "support/server_control.h"

namespace testsupport {

class TestServer final : public ServerControl {
 public:
  TestServer();                                        // default machine
  explicit TestServer(const nlohmann::json& profile);  // machine from a profile
  // A default machine serving a path of the caller's (whose directory is left
  // alone), so that a test can stop one server and start the next there.
  static std::unique_ptr<TestServer> at(const std::string& socketPath);
  // A server started with more `serve` flags (e.g. --engine pipewire) and
  // environment entries set (value) or unset (nullopt) for it.
  struct Launch {
    std::vector<std::string> serveArgs;
    std::map<std::string, std::optional<std::string>> env;
  };
  static std::unique_ptr<TestServer> launched(Launch launch);
  ~TestServer() override;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  pid_t pid() const { return pid_; }
  const std::string& directory() const { return directory_; }

  // {"TAVRIN_AUDIO_SERVER_SOCKET": socketPath()}
  std::map<std::string, std::optional<std::string>> env() const;

  Json runVerb(const Json& request) const override;
  // The requests it answered so far (`ctl ping`), which counts this one too:
  // a command's round trips are the difference between two calls, less one.
  std::uint64_t requestsAnswered() const;
  // The `tavrin-audio-server ctl <args...> --socket <path>` command itself.
  ProcessResult ctlRaw(const std::vector<std::string>& args) const;

  // The built helper with env() merged into opts.env.
  ProcessResult helper(const std::vector<std::string>& args, RunOptions opts = {}) const;

 private:
  struct AtPath {};
  TestServer(AtPath, const std::string& socketPath);
  explicit TestServer(Launch launch);
  void start(const std::optional<nlohmann::json>& profile);

  Launch launch_;
  bool ownsDirectory_ = true;
  std::string directory_;
  std::string socketPath_;
  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<audio_server::wire::Channel> channel_;
};

// Waits (up to timeoutSeconds) until something answers on the socket path.
bool waitForSocket(const std::string& path, double timeoutSeconds, pid_t server = -1);

// Removes a directory tree (test scratch space).
void removeTree(const std::string& path);

// Waits (up to timeoutSeconds) for a process to end, child or not; true when it has.
bool waitForExit(pid_t pid, double timeoutSeconds);

}  // namespace testsupport
