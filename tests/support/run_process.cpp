/*
 * Runs a child to its end, feeding its input and collecting both outputs in one poll loop so that
 * neither side stays blocked on a full pipe. The loop normally lasts until both outputs reach end
 * of file; then the child is reaped and its exit code or signal stored. Past the deadline the
 * child is killed, and the loop goes on draining what is left.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/spawn_with_pipes.h"

namespace testsupport {

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const RunOptions& options) {
  SpawnedProcess spawned = spawnWithPipes(program, args, options.env, false, options.closed);
  const pid_t pid = spawned.pid;

  ProcessResult result;
  std::size_t written = 0;
  posix::UniqueFd in = std::move(spawned.in);
  // Closing at once lets a child that reads standard input see end of file.
  if (in && options.input.empty()) {
    in.reset();
  } else if (in) {
    // A blocking write of a large input could hang here while the child itself waits for its
    // output to be read.
    fcntl(in.get(), F_SETFL, O_NONBLOCK);
  }
  posix::UniqueFd out = std::move(spawned.out);
  posix::UniqueFd err = std::move(spawned.err);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeoutSeconds);
  bool killed = false;
  // Makes a write to a child that closed its input fail with EPIPE instead of ending the test
  // program. The setting holds for the whole process and stays after the return.
  signal(SIGPIPE, SIG_IGN);
  while (out || err) {
    pollfd fds[3];
    int n = 0;
    if (out) fds[n++] = {out.get(), POLLIN, 0};
    if (err) fds[n++] = {err.get(), POLLIN, 0};
    if (in) fds[n++] = {in.get(), POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Once the deadline has passed, `left` is zero or negative, and a negative timeout would make
    // poll wait forever, so 100 ms is used instead.
    if (poll(fds, static_cast<nfds_t>(n), left > 0 ? static_cast<int>(left) : 100) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.get()) {
        const ssize_t w = write(in.get(), options.input.data() + written, options.input.size() - written);
        // Carries over between rounds: 100000 bytes into a pipe that holds 65536 need at least two
        // writes.
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == options.input.size()) in.reset();
        continue;
      }
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      const bool isOut = fds[i].fd == out.get();
      // A hangup can be reported while data is still in the pipe, so the stream is closed on a
      // read of 0 or an error, not on the event itself.
      if (r > 0) {
        (isOut ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else {
        (isOut ? out : err).reset();
      }
    }
  }
  in.reset();
  int status = 0;
  waitpid(pid, &status, 0);
  // One of the two fields is set and the other keeps its default: a child killed at the deadline
  // gives exitCode -1 and termSignal 9.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

}  // namespace testsupport
