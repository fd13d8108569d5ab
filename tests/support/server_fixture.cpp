/*
 * Starts the audio server as a child process, waits until its socket takes a connection, sends it
 * verbs and ends it again. The constructors lead to start(), which settles the paths, builds the
 * arguments, spawns and waits. Verbs share one connection, opened on first use, replaced when
 * broken and guarded by a mutex. The destructor drops that connection, stops and reaps the child,
 * and then removes the directory if start() made it.
 */
#include "support/server_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "posix/unique_fd.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/unix_socket.h"
#include "support/spawn_with_pipes.h"

namespace testsupport {

namespace {

// Waits for the child to end, up to the timeout; true when it has.
bool reap(pid_t pid, double timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means that no such child is left to wait for, as when waitForSocket has already
    // reaped it, and counts as ended.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    // Looked at after waitpid, so even a timeout of 0 checks the child once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool waitForSocket(const std::string& path, double timeoutSeconds, pid_t server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Connects for real, because a socket file can exist with nobody listening on it. The
    // temporary closes the probe connection again straight away.
    if (posix::UniqueFd(audio_server::wire::connectUnix(path))) return true;
    if (server > 0) {
      int status = 0;
      // A server that has died will never answer, so the wait ends early. This also reaps the
      // child. With the default server of -1, only the deadline ends a vain wait.
      if (::waitpid(server, &status, WNOHANG) == server) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void removeTree(const std::string& path) {
  // Errors are dropped because destructors call this, and an exception leaving a destructor would
  // end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

bool waitForExit(pid_t pid, double timeoutSeconds) {
  // A pidfd also works for processes that are not children, which waitpid cannot wait for, and it
  // keeps referring to the same process if the number is used again.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone, which is what the caller waits for; another error
  // gives false.
  if (pidfd < 0) return errno == ESRCH;
  // Readable once it has ended, reaped or not.
  pollfd exit{pidfd, POLLIN, 0};
  int ready = 0;
  do {
    // poll takes milliseconds, so 2.5 seconds becomes 2500. It returns 0 when the time runs out.
    ready = ::poll(&exit, 1, static_cast<int>(timeoutSeconds * 1000));
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  return ready > 0;
}

TestServer::TestServer() { start(std::nullopt); }

std::unique_ptr<TestServer> TestServer::at(const std::string& socketPath) {
  // Uses new because std::make_unique cannot reach a private constructor.
  return std::unique_ptr<TestServer>(new TestServer(AtPath{}, socketPath));
}

// The tag sets this constructor apart from the public one that takes JSON, to which a string
// converts implicitly. ownsDirectory_ must be false before start() runs, or start() would make a
// directory of its own and overwrite both paths.
TestServer::TestServer(AtPath, const std::string& socketPath)
    : ownsDirectory_(false),
      directory_(std::filesystem::path(socketPath).parent_path()),
      socketPath_(socketPath) {
  start(std::nullopt);
}

TestServer::TestServer(const nlohmann::json& profile) { start(profile); }

std::unique_ptr<TestServer> TestServer::launched(Launch launch) {
  return std::unique_ptr<TestServer>(new TestServer(std::move(launch)));
}

// launch_ has to be filled before start(), which reads the flags and environment from it.
TestServer::TestServer(Launch launch) : launch_(std::move(launch)) { start(std::nullopt); }

void TestServer::start(const std::optional<nlohmann::json>& profile) {
  if (ownsDirectory_) {
    // Short, private and unique: socket paths are limited to 107 bytes.
    char pattern[] = "/tmp/tavrin-sim-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    socketPath_ = directory_ + "/sock";
  }

  std::vector<std::string> args{"serve", "--socket", socketPath_};
  // Never a PipeWire the machine running the tests may have, unless asked for.
  if (std::find(launch_.serveArgs.begin(), launch_.serveArgs.end(), "--engine") == launch_.serveArgs.end()) {
    // The search compares whole arguments, so a caller must pass the flag and its value as two
    // entries, such as "--engine" and "pipewire".
    args.insert(args.end(), {"--engine", "sim"});
  }
  if (profile) {
    const std::string path = directory_ + "/profile.json";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the server is spawned.
    std::ofstream(path) << profile->dump();
    args.insert(args.end(), {"--profile", path});
  }
  args.insert(args.end(), launch_.serveArgs.begin(), launch_.serveArgs.end());
  // Keeps the server off the test's standard input and output, while its error messages still show
  // up in the test's own standard error.
  const posix::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  try {
    pid_ = spawnWithDescriptors(TAVRIN_SERVER_BIN, args, launch_.env, {null.get(), null.get(), STDERR_FILENO},
                                false);
  } catch (const std::exception&) {
    // No destructor runs for an object whose constructor threw, so each failing path in start()
    // has to clean up by itself.
    if (ownsDirectory_) removeTree(directory_);
    throw;
  }
  // Allows up to 20 seconds, but passing the pid lets a server that exits at once fail the start
  // without that wait.
  if (!waitForSocket(socketPath_, 20, pid_)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5);
    if (ownsDirectory_) removeTree(directory_);
    throw std::runtime_error("the audio server did not come up at " + socketPath_);
  }
}

TestServer::~TestServer() {
  channel_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, 10)) {
      // Reported without a throw, since this is a destructor; the child is then killed so that it
      // does not outlive the test.
      ADD_FAILURE() << "tavrin-audio-server ignored SIGTERM";
      ::kill(pid_, SIGKILL);
      reap(pid_, 5);
    }
  }
  // Comes after the child has been dealt with, as its socket lies in this directory.
  if (ownsDirectory_) removeTree(directory_);
}

std::map<std::string, std::optional<std::string>> TestServer::env() const {
  return {{"TAVRIN_AUDIO_SERVER_SOCKET", socketPath_}};
}

std::uint64_t TestServer::requestsAnswered() const { return ctl({"ping"}).at("requestsAnswered"); }

// Runs the command as a separate process, so a failure comes back in the result instead of failing
// the test as runVerb does. {"state"} becomes `ctl state --socket <path>`.
ProcessResult TestServer::ctlRaw(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"ctl"};
  full.insert(full.end(), args.begin(), args.end());
  full.insert(full.end(), {"--socket", socketPath_});
  return runProcess(TAVRIN_SERVER_BIN, full);
}

Json TestServer::runVerb(const Json& request) const {
  // Held for the whole exchange, so threads that share this server take turns on the one channel,
  // and no answer can reach the wrong caller.
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<audio_server::wire::Notification> notices;
  // The server closes a connection that holds nothing once it has been quiet for a while.
  if (channel_) channel_->drain(notices);
  // Covers the first verb as well as a connection that has closed since the last one; a new
  // connection is made before the request is sent.
  if (!channel_ || channel_->broken()) {
    const int fd = audio_server::wire::connectOwnServer(socketPath_);
    if (fd < 0) {
      ADD_FAILURE() << "no server answers at " << socketPath_;
      throw std::runtime_error("no server at " + socketPath_);
    }
    channel_ = std::make_unique<audio_server::wire::Channel>(fd);
  }
  audio_server::wire::Request call;
  call.call = audio_server::wire::Call::ctl;
  call.data = audio_server::wire::encodeJson(request);
  const auto response = channel_->call(call, notices);
  const auto answer = response ? audio_server::wire::decodeJson(response->data) : std::nullopt;
  // Three things count as failure: no response, a nonzero status, and data that does not decode as
  // JSON. The response's data, if there is one, goes into the failure message.
  if (!response || response->status != 0 || !answer) {
    const std::string said = response ? response->data : std::string("no answer");
    ADD_FAILURE() << "ctl " << request.dump() << " failed: " << said;
    throw std::runtime_error("ctl " + request.dump() + " failed");
  }
  return *answer;
}

ProcessResult TestServer::helper(const std::vector<std::string>& args, RunOptions opts) const {
  // Overwrites a socket variable the caller may have set, so the helper reaches this server; the
  // caller's other entries stay. opts is a copy, so the caller's own options do not change.
  for (const auto& [name, value] : env()) opts.env[name] = value;
  return runProcess(TAVRIN_HELPER_BIN, args, opts);
}

}  // namespace testsupport
