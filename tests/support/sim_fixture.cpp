/*
 * Runs a simulated audio server as a child process for one test and talks to it. Both constructors
 * go through start(), which makes a scratch directory, spawns the server on a socket there and
 * returns only once a connect succeeds. After that, runVerb() sends requests over one cached
 * connection, while ctlRaw() and helper() launch separate processes pointed at the same socket.
 * The destructor closes the connection, ends the server and deletes the directory.
 */
#include "support/sim_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "posix/unique_fd.h"
#include "sim/protocol/call_codecs.h"
#include "sim/protocol/unix_socket.h"

extern char** environ;

namespace testsupport {

namespace {

// Waits for the child to end, up to the timeout; true when it has.
bool reap(pid_t pid, double timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // ECHILD counts as ended: waitForSocket() may already have collected this child's status, and
    // a second waitpid then finds no such child.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    // Checked after waitpid, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Polls by connecting about every 10 ms. With a server pid it also gives up as soon as that child
// has ended, instead of sitting out the whole timeout.
bool waitForSocket(const std::string& path, double timeoutSeconds, pid_t server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // The probe connection belongs to a temporary and is closed again at once; callers open their
    // own.
    if (posix::UniqueFd(sim::wire::connectUnix(path))) return true;
    // The default of -1 must not reach waitpid, where it means any child and would swallow the
    // exit status of an unrelated process.
    if (server > 0) {
      int status = 0;
      if (::waitpid(server, &status, WNOHANG) == server) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  // The error_code overload reports file system errors through its argument instead of throwing,
  // which matters because the destructor and the failure paths of start() call this.
  std::filesystem::remove_all(path, ignored);
}

SimServer::SimServer() { start(std::nullopt); }

SimServer::SimServer(const nlohmann::json& profile) { start(profile); }

// Called from constructor bodies, so when it throws the destructor does not run. Each failure
// after mkdtemp therefore has to remove the directory here, and the child too once it has been
// spawned.
void SimServer::start(const std::optional<nlohmann::json>& profile) {
  // Short, private and unique: socket paths are limited to 107 bytes.
  char pattern[] = "/tmp/tavrin-sim-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern has to be a writable array and holds the real
  // path afterwards.
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  socketPath_ = directory_ + "/sock";

  std::vector<std::string> args{TAVRIN_SIM_BIN, "serve", "--socket", socketPath_};
  if (profile) {
    const std::string path = directory_ + "/profile.json";
    std::ofstream(path) << profile->dump();
    args.insert(args.end(), {"--profile", path});
  }
  // These pointers refer to the strings in args, so args must be complete by now and stay
  // unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output go to /dev/null; standard error is inherited, so the server's
  // messages still appear with the test's output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, TAVRIN_SIM_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, and no child is left to collect in this case.
  if (rc != 0) {
    removeTree(directory_);
    throw std::runtime_error("cannot start " TAVRIN_SIM_BIN);
  }
  if (!waitForSocket(socketPath_, 20, pid_)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5);
    removeTree(directory_);
    throw std::runtime_error("the simulated audio system did not come up at " + socketPath_);
  }
}

SimServer::~SimServer() {
  // The test's connection is closed before the server is asked to stop.
  channel_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // The server gets ten seconds to end on SIGTERM. Needing SIGKILL is recorded as a test
    // failure, so a hanging shutdown does not go unnoticed.
    if (!reap(pid_, 10)) {
      ADD_FAILURE() << "tavrin-audio-sim ignored SIGTERM";
      ::kill(pid_, SIGKILL);
      reap(pid_, 5);
    }
  }
  removeTree(directory_);
}

std::map<std::string, std::optional<std::string>> SimServer::env() const {
  return {{"TAVRIN_AUDIO_SIM_SOCKET", socketPath_}};
}

ProcessResult SimServer::ctlRaw(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"ctl"};
  full.insert(full.end(), args.begin(), args.end());
  full.insert(full.end(), {"--socket", socketPath_});
  return runProcess(TAVRIN_SIM_BIN, full);
}

// The mutex is held for the whole exchange, so threads sharing this object take turns on the
// connection and each reads the answer to its own request.
Json SimServer::runVerb(const Json& request) const {
  std::lock_guard<std::mutex> hold(mutex_);
  // The first request opens the channel and later ones reuse it; a broken channel is replaced by a
  // new one here.
  if (!channel_ || channel_->broken()) {
    const int fd = sim::wire::connectOwnServer(socketPath_);
    if (fd < 0) {
      // Recorded as well as thrown, so the test fails even if a caller catches the exception.
      ADD_FAILURE() << "no server answers at " << socketPath_;
      throw std::runtime_error("no server at " + socketPath_);
    }
    channel_ = std::make_unique<sim::wire::Channel>(fd);
  }
  sim::wire::Request call;
  call.call = sim::wire::Call::ctl;
  call.data = sim::wire::encodeJson(request);
  std::vector<sim::wire::Notification> notices;
  const auto response = channel_->call(call, notices);
  const auto answer = response ? sim::wire::decodeJson(response->data) : std::nullopt;
  // Three things count as failure: no response at all, a nonzero status, and data that does not
  // parse as JSON.
  if (!response || response->status != 0 || !answer) {
    const std::string said = response ? response->data : std::string("no answer");
    ADD_FAILURE() << "ctl " << request.dump() << " failed: " << said;
    throw std::runtime_error("ctl " + request.dump() + " failed");
  }
  return *answer;
}

ProcessResult SimServer::helper(const std::vector<std::string>& args, RunOptions opts) const {
  // The server's variables win over entries of the same name in opts.env. opts is a copy, so the
  // caller's options stay as they were.
  for (const auto& [name, value] : env()) opts.env[name] = value;
  return runProcess(TAVRIN_HELPER_BIN, args, opts);
}

}  // namespace testsupport
