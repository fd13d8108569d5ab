#include "platform/sim/sim_autostart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
  return path.substr(0, slash + 1) + "tavrin-audio-sim";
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

bool startSimServer(const std::string& socketPath, const std::string& serverProgram) {
  const std::string program = serverProgram.empty() ? siblingServer() : serverProgram;
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return false;
  std::vector<std::string> args{program, "serve", "--socket", socketPath};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // A new session and a second fork: the server is nobody's child here and
    // can never take a terminal.
    ::setsid();
    const pid_t server = ::fork();
    if (server != 0) ::_exit(server < 0 ? 1 : 0);
    becomeServer(program.c_str(), argv.data());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
