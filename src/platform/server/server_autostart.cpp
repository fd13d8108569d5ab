#include "platform/server/server_autostart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace platform {

namespace {

// The server binary from our own folder; nothing from the environment picks it.
std::string siblingServer() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1) + "tavrin-audio-server";
}

// Runs in the forked grandchild: async-signal-safe calls only.
[[noreturn]] void becomeServer(const char* program, char* const argv[]) {
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
  }
  // The host's pipes and every other descriptor of ours stay out of the server.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(program, argv);
  ::_exit(127);
}

}  // namespace

StartedServer StartedServer::exited() {
  StartedServer server;
  server.gone_ = true;
  return server;
}

bool StartedServer::ended(std::chrono::milliseconds wait) {
  if (gone_) return true;
  if (!pidfd_) {
    // No handle to watch: it is given the whole wait.
    ::poll(nullptr, 0, static_cast<int>(wait.count()));
    return false;
  }
  pollfd exit{pidfd_.get(), POLLIN, 0};
  gone_ = ::poll(&exit, 1, static_cast<int>(wait.count())) > 0;
  return gone_;
}

std::optional<StartedServer> startTestServer(const std::string& socketPath, const ServerStart& how,
                                             const std::optional<std::string>& logPath) {
  const std::string program = how.program.empty() ? siblingServer() : how.program;
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return std::nullopt;
  std::vector<std::string> args{program,    "serve",       "--socket",
                                socketPath, "--idle-exit", std::to_string(how.idleExit.count())};
  if (logPath) {
    args.emplace_back("--log");
    args.push_back(*logPath);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The middle process tells us the server's PID, so that we can see it end.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  posix::UniqueFd pidReader(ends[0]);
  posix::UniqueFd pidWriter(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // A new session and a second fork: the server is nobody's child here and
    // can never take a terminal.
    ::setsid();
    const pid_t server = ::fork();
    if (server != 0) {
      if (server > 0) {
        [[maybe_unused]] const auto sent = ::write(pidWriter.get(), &server, sizeof server);
      }
      ::_exit(server < 0 ? 1 : 0);
    }
    becomeServer(program.c_str(), argv.data());
  }
  pidWriter.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t server = 0;
  ssize_t got = 0;
  do {
    got = ::read(pidReader.get(), &server, sizeof server);
  } while (got < 0 && errno == EINTR);
  pidReader.reset();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != sizeof server) return std::nullopt;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
  if (pidfd >= 0) return StartedServer(posix::UniqueFd(pidfd));
  // Already gone (and reaped by whoever adopted it).
  if (errno == ESRCH) return StartedServer::exited();
  return StartedServer();
}

}  // namespace platform
