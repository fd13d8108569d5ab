/*
 * A background thread starts the helper again and again from construction until stop(), and sorts
 * each run as it ends: exit 0 adds the listed UIDs to a set, exit 4 with 'stop' in its output is
 * accepted, and the rest is kept as text. The accessors take no lock, so a test reads the tallies
 * only once stop() has joined the thread.
 */
#pragma once
// One-shot hosts beside a fault: list-devices run again and again while the
// audio system goes away and comes back.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipewire/autostart_fixture.h"
#include "support/run_process.h"

namespace pwtest {

// Each run must end with the devices of PipeWire or 'stop'.
class OneShotRuns {
 public:
  explicit OneShotRuns(const testsupport::Environment& env)
      : thread_([this, env] {
          testsupport::RunOptions opts;
          opts.env = env;
          opts.timeoutSeconds = 30;
          while (running_) {
            const auto start = std::chrono::steady_clock::now();
            const auto run = testsupport::runProcess(TAVRIN_HELPER_BIN, {"list-devices"}, opts);
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::lock_guard<std::mutex> hold(mutex_);
            longest_ = std::max(longest_, took);
            ++runs_;
            if (run.exitCode == 0) {
              for (const auto& uid : uidsOf(testsupport::Json::parse(run.out, nullptr, false)))
                seen_.insert(uid);
            } else if (run.exitCode != 4 || (run.out + run.err).find("'stop'") == std::string::npos) {
              odd_.push_back("status " + std::to_string(run.exitCode) + ": " + run.out + run.err);
            }
          }
        }) {}
  ~OneShotRuns() { stop(); }
  OneShotRuns(const OneShotRuns&) = delete;
  OneShotRuns& operator=(const OneShotRuns&) = delete;

  void stop() {
    // The loop looks at the flag only between runs, so the join waits for the run in progress to
    // end.
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // After stop().
  double longest() const { return longest_; }
  int runs() const { return runs_; }
  const std::set<std::string>& seen() const { return seen_; }
  const std::vector<std::string>& odd() const { return odd_; }

 private:
  std::atomic<bool> running_ = true;
  std::mutex mutex_;
  double longest_ = 0;
  int runs_ = 0;
  std::set<std::string> seen_;
  std::vector<std::string> odd_;
  // Declared last, so the thread starts only after the members its loop uses are initialised.
  std::thread thread_;
};

}  // namespace pwtest
