/*
 * Runs a child program with pipes on its standard streams and gathers its output in two buffers.
 * Both readLine() and wait() call pump() until they have what they need or their deadline passes;
 * readLine() takes lines from the front of the output buffer and wait() hands over the rest. Once
 * reap() has stored the exit status, the process ID is no longer signalled or waited for, since
 * the system may give it to another process.
 */
#include "support/background_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "support/spawn_with_pipes.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() would take that as waiting forever. Part milliseconds are cut
// off, so 0.9 ms left counts as expired.
int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::optional<std::string>>& env) {
  SpawnedProcess spawned = spawnWithPipes(program, args, env, true);
  pid_ = spawned.pid;
  in_ = std::move(spawned.in);
  out_ = std::move(spawned.out);
  err_ = std::move(spawned.err);
  // A host writing to a helper that has gone must not die of it.
  std::signal(SIGPIPE, SIG_IGN);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

// Closed descriptors are left out of the poll. An interrupted poll also gives false, so callers go
// by their deadline and not by this result.
bool BackgroundProcess::pump(int timeoutMs) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_) fds[n++] = {out_.get(), POLLIN, 0};
  if (err_) fds[n++] = {err_.get(), POLLIN, 0};
  if (n == 0) return false;
  if (::poll(fds, n, timeoutMs) <= 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    // Any event leads to a read, not just POLLIN: a hang-up may arrive alone, and only the read
    // shows the end of the stream.
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    const bool isOut = fds[i].fd == out_.get();
    // End of file and every error except an interruption close the descriptor, which is what lets
    // the loop in wait() finish.
    if (got > 0) {
      (isOut ? outBuffer_ : errBuffer_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      (isOut ? out_ : err_).reset();
    }
  }
  return true;
}

std::optional<std::string> BackgroundProcess::readLine(double timeoutSeconds) {
  const auto deadline = after(timeoutSeconds);
  for (;;) {
    // The buffer is searched before the descriptor is checked, so lines that arrived before the
    // end are still delivered. A last piece without a line feed stays for wait().
    if (const auto end = outBuffer_.find('\n'); end != std::string::npos) {
      std::string line = outBuffer_.substr(0, end);
      outBuffer_.erase(0, end + 1);
      return line;
    }
    if (!out_) return std::nullopt;
    const int left = millisLeft(deadline);
    if (left == 0) return std::nullopt;
    pump(left);
  }
}

void BackgroundProcess::writeInput(std::string_view bytes) {
  while (!bytes.empty() && in_) {
    const ssize_t written = ::write(in_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // With SIGPIPE ignored, a vanished reader shows up as an error here, and the remaining bytes
      // are dropped.
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void BackgroundProcess::closeInput() { in_.reset(); }

void BackgroundProcess::signal(int signo) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

bool BackgroundProcess::reap(bool block) {
  // A child can be waited for only once, so the stored status answers later calls.
  if (status_) return true;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (got == pid_) status_ = status;
  return status_.has_value();
}

std::optional<ProcessResult> BackgroundProcess::wait(double timeoutSeconds) {
  const auto deadline = after(timeoutSeconds);
  // Output first: a process blocked on a full pipe never ends.
  while (out_ || err_) {
    const int left = millisLeft(deadline);
    if (left == 0) return std::nullopt;
    pump(left);
  }
  // Closed pipes do not prove that the process has ended, so its status is polled every 2 ms. On a
  // timeout the buffers stay filled for a later call.
  while (!reap(false)) {
    if (millisLeft(deadline) == 0) return std::nullopt;
    ::usleep(2'000);
  }
  ProcessResult result;
  result.out = std::move(outBuffer_);
  result.err = std::move(errBuffer_);
  outBuffer_.clear();
  errBuffer_.clear();
  if (WIFEXITED(*status_)) result.exitCode = WEXITSTATUS(*status_);
  if (WIFSIGNALED(*status_)) result.termSignal = WTERMSIG(*status_);
  return result;
}

}  // namespace testsupport
