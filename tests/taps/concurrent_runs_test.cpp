// Hosts that run start-system and stop at the same time on the same
// identities: the runs take turns, every one succeeds, exactly one pair is
// left and every result names objects that existed when it was written. Runs
// on other identities never wait for them.

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "support/background_process.h"
#include "taps/identity_lock.h"
#include "support/audio_state.h"
#include "support/helper_runs.h"
#include "support/identities.h"
#include "support/private_server_test.h"
#include "support/server_fixture.h"

namespace tapstest {
using namespace testsupport;  // NOLINT(google-build-using-namespace)
namespace {

using testsupport::BackgroundProcess;

class ConcurrentRuns : public PrivateServerTest {
 protected:
  ConcurrentRuns() : runtime_(sim.directory() + "/runtime") { ::mkdir(runtime_.c_str(), 0700); }

  // A run left going; the lock directory is private to the test.
  std::unique_ptr<BackgroundProcess> launch(const std::vector<std::string>& args) const {
    auto env = sim.env();
    env["XDG_RUNTIME_DIR"] = runtime_;
    return std::make_unique<BackgroundProcess>(TAVRIN_HELPER_BIN, args, env);
  }

  // Starts every run, then collects each one's result line. The audio system
  // is stopped while they start, so their first calls all wait for it and
  // the runs overlap as much as they can once it goes on.
  std::vector<Json> together(const std::vector<std::vector<std::string>>& runs) const {
    std::vector<std::unique_ptr<BackgroundProcess>> processes;
    ::kill(sim.pid(), SIGSTOP);
    for (const auto& args : runs) processes.push_back(launch(args));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(sim.pid(), SIGCONT);
    std::vector<Json> results;
    for (auto& process : processes) {
      const auto end = process->wait(60);
      if (!end) {
        ADD_FAILURE() << "a run did not end";
        continue;
      }
      EXPECT_EQ(end->exitCode, 0) << end->err;
      EXPECT_EQ(end->err, "");
      results.push_back(Json::parse(end->out, nullptr, false));
    }
    return results;
  }

  // The lock files are the only files, and empty.
  void expectOnlyEmptyLockFiles() const {
    const std::filesystem::path directory = runtime_ + "/tavrin-audio-helper";
    ASSERT_TRUE(std::filesystem::is_directory(directory));
    EXPECT_EQ(std::filesystem::status(directory).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      EXPECT_TRUE(entry.is_regular_file()) << entry.path();
      EXPECT_EQ(entry.path().extension(), ".lock") << entry.path();
      EXPECT_EQ(entry.file_size(), 0u) << entry.path();
    }
  }

  const std::string runtime_;
};

// The pair left behind, when there is exactly one: it is the one result that names it.
void expectLeftPairNamedByOneResult(const Json& state, const std::vector<Json>& started,
                                    const std::string& uid = kSystemUID,
                                    const std::string& uuid = kSystemTap) {
  const std::vector<Json> aggregates = devicesIn(state, uid);
  const std::vector<Json> taps = tapsIn(state, uuid);
  ASSERT_EQ(aggregates.size(), 1u);
  ASSERT_EQ(taps.size(), 1u);
  std::size_t naming = 0;
  for (const Json& result : started) {
    naming += result.at("aggregateDeviceID") == aggregates[0].at("id") &&
              result.at("tapObjectID") == taps[0].at("id");
  }
  EXPECT_EQ(naming, 1u);
}

TEST_F(ConcurrentRuns, EightStartSystemsOnTheSameIdentitiesLeaveExactlyOnePair) {
  const std::vector<Json> results = together(std::vector<std::vector<std::string>>(8, {"start-system"}));
  ASSERT_EQ(results.size(), 8u);
  std::set<Json> aggregates;
  for (const Json& result : results) aggregates.insert(result.at("aggregateDeviceID"));
  EXPECT_EQ(aggregates.size(), 8u) << "every run made its own pair";
  expectLeftPairNamedByOneResult(sim.state(), results);
  expectOnlyEmptyLockFiles();
}

TEST_F(ConcurrentRuns, StartsAndStopsMixedNeverFailNorLeaveHalfAPair) {
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < 12; ++i) runs.push_back({i % 3 == 2 ? "stop" : "start-system", "--mic"});
  const std::vector<Json> results = together(runs);
  ASSERT_EQ(results.size(), runs.size());
  std::vector<Json> started;
  for (const Json& result : results) {
    if (result.contains("aggregateDeviceID") && !result.contains("aggregateExists"))
      started.push_back(result);
  }
  EXPECT_EQ(started.size(), 8u);
  const Json state = sim.state();
  const std::size_t left = devicesIn(state, kMicUID).size();
  EXPECT_EQ(tapsIn(state, kMicTap).size(), left);
  if (left != 0) expectLeftPairNamedByOneResult(state, started, kMicUID, kMicTap);
}

TEST_F(ConcurrentRuns, RunsOnDistinctIdentitiesAllSucceed) {
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back({"start-system", "--aggregate-uid", "host." + std::to_string(i), "--tap-uuid",
                    "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E91" + std::to_string(i)});
  }
  const std::vector<Json> results = together(runs);
  ASSERT_EQ(results.size(), runs.size());
  const Json state = sim.state();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    expectLeftPairNamedByOneResult(state, {results[i]}, runs[i][2], runs[i][4]);
  }
}

// Sets a variable for this process while it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Sharing {
  const char* name;
  std::string aggregateUID;
  std::string tapUUID;
  bool waits;
};

class HeldIdentities : public ConcurrentRuns, public ::testing::WithParamInterface<Sharing> {};

// While this test holds the system pair's lock, a run that shares either
// identity waits for it and a run that shares neither goes through.
TEST_P(HeldIdentities, OnlyRunsSharingAnIdentityWait) {
  const Sharing& sharing = GetParam();
  std::unique_ptr<BackgroundProcess> run;
  std::optional<std::string> line;
  {
    const ScopedVariable runtime("XDG_RUNTIME_DIR", runtime_);
    const tavrin::IdentityLock held(kSystemUID, *hal::Uuid::parse(kSystemTap));
    run = launch({"start-system", "--aggregate-uid", sharing.aggregateUID, "--tap-uuid", sharing.tapUUID});
    if (sharing.waits) {
      EXPECT_FALSE(run->readLine(1)) << "it went on while the lock was held";
    } else {
      line = run->readLine(30);
      ASSERT_TRUE(line) << "it waited for a lock it does not share";
    }
  }
  if (!line) line = run->readLine(30);
  ASSERT_TRUE(line);
  const auto end = run->wait(30);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 0) << end->err;
  expectLeftPairNamedByOneResult(sim.state(), {Json::parse(*line)}, sharing.aggregateUID, sharing.tapUUID);
}

INSTANTIATE_TEST_SUITE_P(Identities, HeldIdentities,
                         ::testing::Values(Sharing{"Both", kSystemUID, kSystemTap, true},
                                           Sharing{"TheAggregate", kSystemUID, kOtherTap, true},
                                           Sharing{"TheTapInAnotherCase", "other.aggregate",
                                                   lower(kSystemTap), true},
                                           Sharing{"Neither", "other.aggregate", kOtherTap, false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace tapstest
