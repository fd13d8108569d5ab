/*
 * Runs pipewire, wireplumber and pipewire-pulse as child processes in a fresh directory tree under
 * /tmp and removes it all at the end. start() spawns PipeWire, waits until its socket accepts,
 * spawns the other two, and leaves it to waitReady to poll until the instance is usable. The three
 * PID fields are the shared state: -1 stands for no process, and a reaped PID is reset or replaced
 * so that no later signal goes to a number the system has reused. A start that times out or loses
 * a daemon stops the rest and throws with the end of their log.
 */
#include "support/private_pipewire.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "posix/unique_fd.h"
#include "support/server_fixture.h"
#include "support/spawn_with_pipes.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// Read from the source tree at run time, so a test binary needs that tree in place.
const std::string kConfigSource = TAVRIN_SOURCE_DIR "/tests/pipewire/config";

void makePrivateDir(const std::string& path) {
  // A directory that already exists is accepted, with its mode left as it is.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + path);
}

// Reaps a child of ours within the bound; false when it is still running.
bool reapWithin(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means the child is no longer ours to wait for, as when it was reaped before; that
    // counts as ended.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Takes the PID by reference and sets it to -1, so a second call does nothing. The guard matters
// because kill() with 0 or -1 would signal the process group or every process it may reach.
void terminate(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!reapWithin(pid, 5)) {
    ::kill(pid, SIGKILL);
    reapWithin(pid, 5);
  }
  pid = -1;
}

// Whether something accepts connections on the Unix socket at path.
bool accepting(const std::string& path) {
  const posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that at least one zero of the cleared address
  // remains to end it.
  if (!fd || path.size() >= sizeof(address.sun_path)) return false;
  path.copy(address.sun_path, path.size());
  // A socket file whose server is gone refuses the connection, so the file alone does not count.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// At most the last 2000 bytes, to keep the exception text short; a log that cannot be opened gives
// "".
std::string logTail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

}  // namespace

std::string programOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH stands for the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is not installed (scripts/setup installs it)");
}

PrivatePipeWire::PrivatePipeWire() {
  // Short: PipeWire's and the audio server's sockets live under it.
  char pattern[] = "/tmp/tavrin-pw-XXXXXX";
  // mkdtemp replaces the X's in pattern itself and makes the directory with mode 0700.
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  runtimeDir_ = root_ + "/run";
  configDir_ = root_ + "/config";
  stateDir_ = root_ + "/state";
  scratchDir_ = root_ + "/scratch";
  for (const auto& dir : {runtimeDir_, configDir_, stateDir_, scratchDir_}) makePrivateDir(dir);
  // WirePlumber looks for its configuration under XDG_CONFIG_HOME, which is set to this directory
  // below. The other two daemons get their file by -c.
  fs::copy(kConfigSource + "/wireplumber", configDir_ + "/wireplumber", fs::copy_options::recursive);
  env_ = {{"XDG_RUNTIME_DIR", runtimeDir_},
          {"XDG_CONFIG_HOME", configDir_},
          {"XDG_STATE_HOME", stateDir_},
          {"PIPEWIRE_REMOTE", std::nullopt},
          {"PIPEWIRE_RUNTIME_DIR", std::nullopt},
          {"PIPEWIRE_CONFIG_DIR", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"PULSE_SERVER", std::nullopt},
          {"PULSE_RUNTIME_PATH", std::nullopt},
          {"TAVRIN_AUDIO_SERVER_SOCKET", std::nullopt}};
  try {
    // The destructor does not run for an object whose constructor throws, so the handler stops the
    // daemons and removes the tree itself.
    start();
  } catch (...) {
    stop();
    removeTree(root_);
    throw;
  }
}

PrivatePipeWire::~PrivatePipeWire() {
  // Stopped first, since running daemons could still write into the tree while it is removed.
  stop();
  removeTree(root_);
}

void PrivatePipeWire::start() {
  // Only PipeWire's PID is looked at: while it is set, a call does nothing, even if another daemon
  // is gone.
  if (running()) return;
  // WirePlumber would otherwise bring back the defaults an earlier test chose.
  removeTree(stateDir_ + "/wireplumber");
  pipewirePid_ = spawnDaemon("pipewire", {"-c", kConfigSource + "/pipewire.conf"});
  // WirePlumber gives up at once when PipeWire does not answer yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Tries a connection because kill() leaves the old socket file behind, and its mere presence
  // would end the wait too early.
  while (!accepting(runtimeDir_ + "/pipewire-0")) {
    int status = 0;
    // A PipeWire that has exited is reaped here, which makes running() false and ends the wait at
    // once instead of after 15 seconds.
    if (::waitpid(pipewirePid_, &status, WNOHANG) == pipewirePid_) pipewirePid_ = -1;
    if (!running() || std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("the private PipeWire did not open its socket; its log ends:\n" +
                               logTail(root_ + "/daemons.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  wireplumberPid_ = spawnDaemon("wireplumber", {});
  pulsePid_ = spawnDaemon("pipewire-pulse", {"-c", kConfigSource + "/pipewire-pulse.conf"});
  waitReady();
}

pid_t PrivatePipeWire::spawnDaemon(const std::string& program, const std::vector<std::string>& args) {
  const posix::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Opened for appending, as the daemons share one log and would otherwise write over each other's
  // lines.
  const posix::UniqueFd log(
      ::open((root_ + "/daemons.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  // setpriv execs the daemon in its own process (the PID stays) with SIGTERM
  // due when this process dies, so a test that crashes leaves no daemon behind.
  std::vector<std::string> full{"--pdeathsig", "TERM", programOnPath(program)};
  // The daemon's own arguments follow its path, where setpriv no longer reads options as its own.
  full.insert(full.end(), args.begin(), args.end());
  return spawnWithDescriptors(programOnPath("setpriv"), full, env_, {null.get(), log.get(), log.get()}, true);
}

void PrivatePipeWire::restartWirePlumber() {
  if (wireplumberPid_ > 0) {
    ::kill(wireplumberPid_, SIGKILL);
    // The old process is gone before the new one starts, so two never run side by side. Nothing
    // waits for the new one to be ready, so a caller has to poll for what it needs.
    reapWithin(wireplumberPid_, 5);
  }
  wireplumberPid_ = spawnDaemon("wireplumber", {});
}

void PrivatePipeWire::waitReady() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    RunOptions bounded;
    // Bounds a single query, so that a daemon that hangs cannot hold the loop far past its own
    // deadline.
    bounded.timeoutSeconds = 5;
    const ProcessResult shown = tool("pw-metadata", {"-n", "default", "0", "default.audio.sink"}, bounded);
    // Both are needed: a JSON value shows that a default sink has been set, and the connection
    // shows that pipewire-pulse listens.
    if (shown.out.find("value:'{") != std::string::npos && accepting(pulseSocket())) return;
    int status = 0;
    if (::waitpid(pipewirePid_, &status, WNOHANG) == pipewirePid_) pipewirePid_ = -1;
    if (::waitpid(wireplumberPid_, &status, WNOHANG) == wireplumberPid_) wireplumberPid_ = -1;
    if (::waitpid(pulsePid_, &status, WNOHANG) == pulsePid_) pulsePid_ = -1;
    // Also keeps a PID of -1 from reaching waitpid in another round, where it would stand for any
    // child and could reap one that belongs to other code.
    if (!running() || wireplumberPid_ <= 0 || pulsePid_ <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  throw std::runtime_error("the private PipeWire did not come up; its log ends:\n" +
                           logTail(root_ + "/daemons.log"));
}

void PrivatePipeWire::stop() {
  // The two clients go before the PipeWire they are connected to.
  terminate(pulsePid_);
  terminate(wireplumberPid_);
  terminate(pipewirePid_);
}

void PrivatePipeWire::kill() {
  // All three are signalled before any is waited for, so that none gets time to react to the loss
  // of another, as in a sudden crash.
  for (pid_t* pid : {&pipewirePid_, &wireplumberPid_, &pulsePid_}) {
    if (*pid > 0) ::kill(*pid, SIGKILL);
  }
  for (pid_t* pid : {&pipewirePid_, &wireplumberPid_, &pulsePid_}) {
    if (*pid > 0) reapWithin(*pid, 5);
    *pid = -1;
  }
}

ProcessResult PrivatePipeWire::tool(const std::string& name, const std::vector<std::string>& args,
                                    RunOptions opts) const {
  // The instance's variables replace those of the same name in opts, while others the caller set
  // are kept. opts is a copy, so the caller's own is untouched.
  for (const auto& [key, value] : env_) opts.env[key] = value;
  return runProcess(programOnPath(name), args, opts);
}

}  // namespace testsupport
