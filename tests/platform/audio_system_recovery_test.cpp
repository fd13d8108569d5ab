// The helper when its audio system stops, loses its socket file, fails to
// start or goes away and comes back, staged as a host would meet it: the
// real helper and real servers, faults made from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "hal/audio_codes.h"
#include "server/protocol/unix_socket.h"
#include "support/audio_state.h"
#include "support/background_process.h"
#include "support/helper_runs.h"
#include "support/identities.h"
#include "support/on_demand_location.h"
#include "support/process_usage.h"
#include "support/processes_mentioning.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"
#include "support/server_fixture.h"
#include "support/stopped_server.h"

namespace {

using nlohmann::json;
using testsupport::BackgroundProcess;
using testsupport::expectError;
using testsupport::expectOk;
using testsupport::ProcessResult;
using testsupport::RunOptions;
using testsupport::ScratchDir;
using testsupport::TestServer;

constexpr std::int64_t kStop = hal::kAudioHardwareNotRunningError;

// A run that never ends is killed here and shows as a signal in its result.
constexpr double kOuterGuardSeconds = 30;

using testsupport::FullBacklog;
using testsupport::Stopped;

ProcessResult guarded(const TestServer& sim, const std::vector<std::string>& args) {
  RunOptions options;
  options.timeoutSeconds = kOuterGuardSeconds;
  return sim.helper(args, options);
}

TEST(StoppedAudioSystem, EveryRunFailsWithStopAndEndsAndTheServerServesOnceContinued) {
  for (const bool fullBacklog : {false, true}) {
    SCOPED_TRACE(fullBacklog ? "a server that cannot accept" : "a stopped server");
    TestServer sim;
    {
      Stopped stopped(sim.pid());
      std::optional<FullBacklog> backlog;
      if (fullBacklog) {
        backlog.emplace(sim.socketPath());
        ASSERT_TRUE(backlog->full());
      }
      const ProcessResult result = guarded(sim, {"status"});
      ASSERT_EQ(result.termSignal, 0) << "the run never ended";
      EXPECT_EQ(expectError(result, 4)["osstatus"], kStop);
    }
    expectOk(guarded(sim, {"status"}));
  }
}

// Lines are read until one satisfies `wanted`; that line, or null after the timeout.
json lineWhere(BackgroundProcess& process, const std::function<bool(const json&)>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto line = process.readLine(1);
    if (!line) continue;
    const json parsed = json::parse(*line, nullptr, false);
    if (wanted(parsed)) return parsed;
  }
  return json();
}

// Watching, a run keeps what it registered across a server that goes away
// and one that comes back at the same socket.
class RestartedAudioSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.path() + "/sock";
    server_ = TestServer::at(socket_);
  }

  // The old server dies at once; a new one, a fresh default machine, answers.
  void restart() {
    ::kill(server_->pid(), SIGKILL);
    server_.reset();
    server_ = TestServer::at(socket_);
  }

  ScratchDir dir_;
  std::string socket_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(RestartedAudioSystem, WatchReportsChangesMadeAfterTheServerCameBack) {
  auto watch = testsupport::startHelper(*server_, {"watch", "--seconds", "120"});
  ASSERT_EQ(testsupport::nextEvent(*watch, "watching").value("watched", json()),
            json::array({"default_output", "device_list"}));
  restart();
  // Once it is back, the watch reports where things stand (a new machine may differ).
  const json back = lineWhere(*watch, [](const json& l) { return l["event"] == "default_output_changed"; });
  ASSERT_EQ(back.value("uid", ""), "BuiltInSpeakerDevice") << back;

  server_->ctl({"set-default", "--output", "USBHeadsetDevice"});
  const json moved = lineWhere(*watch, [](const json& l) { return l["event"] == "default_output_changed"; });
  EXPECT_EQ(moved.value("uid", ""), "USBHeadsetDevice") << moved;
  testsupport::addDevice(*server_, "Added");
  const json listed = lineWhere(*watch, [](const json& l) { return l["event"] == "device_list_changed"; });
  EXPECT_EQ(listed.value("count", 0), 5) << listed;
}

TEST_F(RestartedAudioSystem, GuardFollowsItsAggregateIntoTheNewServerAndCleansUpThere) {
  testsupport::startSystem(*server_);
  BackgroundProcess parent("/bin/sleep", {"600"});
  auto guard = testsupport::startHelper(*server_, {"guard", "--parent-pid", std::to_string(parent.pid())});
  testsupport::nextEvent(*guard, "guarding");
  restart();
  // The host makes its pair again in the new audio system, likely under the old IDs.
  const json made = testsupport::startSystem(*server_);
  const std::uint32_t aggregate = made["aggregateDeviceID"];
  server_->ctl({"set-alive", "--uid", testsupport::kSystemUID, "--alive", "0"});
  // A read that works (no "err"): the new aggregate, not the old one gone.
  const json died = lineWhere(*guard, [&](const json& l) {
    return l["event"] == "aggregate_alive_changed" && l["agg"] == aggregate && l["alive"] == false &&
           !l.contains("err");
  });
  EXPECT_FALSE(died.is_null()) << "the guard never heard its new aggregate";

  parent.signal(SIGKILL);
  const json destroyed = testsupport::nextEvent(*guard, "destroyed", 15);
  EXPECT_FALSE(destroyed.contains("error")) << destroyed;
  const json state = server_->state();
  EXPECT_TRUE(testsupport::devicesIn(state, testsupport::kSystemUID).empty());
  EXPECT_TRUE(testsupport::tapsIn(state, testsupport::kSystemTap).empty());
}

TEST_F(RestartedAudioSystem, FortyRestartsCostAGuardNoDescriptorEvenAtALowLimit) {
  BackgroundProcess parent("/bin/sleep", {"600"});
  // At a limit of 20, a descriptor kept per reconnect left a guard deaf after about ten.
  BackgroundProcess guard("/bin/sh",
                          {"-c", "ulimit -n 20 && exec \"$0\" \"$@\"", TAVRIN_HELPER_BIN, "guard",
                           "--parent-pid", std::to_string(parent.pid())},
                          server_->env());
  testsupport::nextEvent(guard, "guarding");
  const long before = testsupport::openDescriptors(guard.pid());
  ASSERT_GT(before, 0);
  const auto isDefaultOutput = [](const json& l) { return l["event"] == "default_output_changed"; };
  for (int i = 0; i < 40; ++i) {
    restart();
    // Back on the new server, the guard says where the default output stands.
    ASSERT_FALSE(lineWhere(guard, isDefaultOutput).is_null()) << "restart " << i;
  }
  EXPECT_EQ(testsupport::openDescriptors(guard.pid()), before);
  std::cout << "guard descriptors: " << before << " before 40 restarts, "
            << testsupport::openDescriptors(guard.pid()) << " after\n";
  server_->ctl({"set-default", "--output", "USBHeadsetDevice"});
  const json moved = lineWhere(guard, [](const json& l) {
    return l["event"] == "default_output_changed" && l.value("uid", "") == "USBHeadsetDevice";
  });
  EXPECT_FALSE(moved.is_null()) << "the guard stopped hearing changes";
}

// The host dies while its audio system is stopped. Once the guard gave up
// after one call's wait and left the pair; now it waits for the audio system
// to answer, for as long as its patience lasts, and then removes the pair.
TEST(GuardOnAStoppedAudioSystem, RemovesThePairOnceItAnswersAgainWithinItsPatience) {
  const struct {
    const char* what;
    double stoppedSeconds;
    std::optional<std::string> patience;  // TAVRIN_GUARD_PATIENCE; none: the default
    bool removed;
  } cases[] = {
      {"stopped for 5 s", 5, std::nullopt, true},
      {"stopped beyond a patience of 1 s", 8, "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer sim;
    testsupport::startSystem(sim);
    BackgroundProcess parent("/bin/sleep", {"600"});
    auto env = sim.env();
    env["TAVRIN_GUARD_PATIENCE"] = c.patience;
    BackgroundProcess guard(TAVRIN_HELPER_BIN, {"guard", "--parent-pid", std::to_string(parent.pid())}, env);
    testsupport::nextEvent(guard, "guarding");
    std::vector<json> meanwhile;
    {
      Stopped stopped(sim.pid());
      parent.signal(SIGKILL);
      for (const auto end =
               std::chrono::steady_clock::now() + std::chrono::duration<double>(c.stoppedSeconds);
           std::chrono::steady_clock::now() < end;) {
        if (const auto line = guard.readLine(0.2)) meanwhile.push_back(json::parse(*line, nullptr, false));
      }
    }
    const json destroyed = c.removed ? testsupport::nextEvent(guard, "destroyed", 30) : [&] {
      for (const json& line : meanwhile) {
        if (line.value("event", "") == "destroyed") return line;
      }
      return json();
    }();
    const auto end = guard.wait(20);
    ASSERT_TRUE(end) << "the guard did not end";
    EXPECT_EQ(end->exitCode, 0);
    const json state = sim.state();
    if (c.removed) {
      for (const json& line : meanwhile)
        EXPECT_NE(line.value("event", ""), "destroyed") << "gave up while stopped";
      EXPECT_FALSE(destroyed.contains("error")) << destroyed;
      EXPECT_TRUE(testsupport::devicesIn(state, testsupport::kSystemUID).empty());
      EXPECT_TRUE(testsupport::tapsIn(state, testsupport::kSystemTap).empty());
      EXPECT_EQ(expectOk(sim.helper({"status"})).value("tapExists", true), false);
    } else {
      ASSERT_FALSE(destroyed.is_null()) << "no \"destroyed\" while stopped beyond the patience";
      EXPECT_TRUE(destroyed.contains("error")) << destroyed;
      EXPECT_EQ(testsupport::devicesIn(state, testsupport::kSystemUID).size(), 1U) << "the pair is left";
    }
  }
}

// The per-user default location, where the helper starts a server itself,
// under a runtime directory of the test's own.
class OnDemandServer : public testsupport::OnDemandLocation {
 protected:
  ProcessResult helper(const std::vector<std::string>& args) const {
    RunOptions options;
    options.env = env();
    options.timeoutSeconds = kOuterGuardSeconds;
    return testsupport::runProcess(TAVRIN_HELPER_BIN, args, options);
  }

  pid_t serving() const {
    const auto ping = testsupport::runProcess(TAVRIN_SERVER_BIN, {"ctl", "ping", "--socket", socket_});
    return ping.exitCode == 0 ? json::parse(ping.out).value("pid", 0) : 0;
  }
};

TEST_F(OnDemandServer, AServerThatCannotServeFailsTheRunWithStopWithoutWaitingOnIt) {
  // What a server started here meets: a file that is no socket at its path.
  std::filesystem::create_directory(runtime_ + "/tavrin-audio-server");
  std::filesystem::permissions(runtime_ + "/tavrin-audio-server", std::filesystem::perms::owner_all);
  std::ofstream(socket_) << "not a socket";
  const ProcessResult result = helper({"status"});
  ASSERT_EQ(result.termSignal, 0) << "the run never ended";
  EXPECT_EQ(expectError(result, 4)["osstatus"], kStop);
  EXPECT_TRUE(testsupport::processesMentioning(socket_).empty());
}

TEST_F(OnDemandServer, ASocketFileDeletedUnderItsServerIsServedAgainByOneServer) {
  expectOk(helper({"status"}));
  const pid_t first = serving();
  ASSERT_GT(first, 0);
  // A temporary-file cleaner.
  ASSERT_EQ(::unlink(socket_.c_str()), 0);

  const json status = expectOk(helper({"status"}));
  EXPECT_EQ(status.value("tapExists", true), false);
  const pid_t second = serving();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(testsupport::waitForExit(first, 10)) << "the unreachable server still runs";
  EXPECT_EQ(testsupport::processesMentioning(socket_), std::set<pid_t>{second});
  EXPECT_EQ(lockHolder(), second);
}

// A cleaner removed the server's directory, and the server with it is
// gone: the long-running commands make the directory again, as a first run
// does, start a server there and carry on with it.
TEST_F(OnDemandServer, LongRunningCommandsMakeTheServersDirectoryAgainAndCarryOn) {
  BackgroundProcess parent("/bin/sleep", {"600"});
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* first;  // the event once it runs
  } cases[] = {
      {"watch", {"watch", "--seconds", "120"}, "watching"},
      {"guard", {"guard", "--parent-pid", std::to_string(parent.pid())}, "guarding"},
      {"relay", {"relay", "--mic", "--pre-silence-ms", "50"}, "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BackgroundProcess command(TAVRIN_HELPER_BIN, c.args, env());
    testsupport::nextEvent(command, c.first, 20);
    const pid_t first = serving();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(testsupport::waitForExit(first, 10));
    std::filesystem::remove_all(runtime_ + "/tavrin-audio-server");

    pid_t second = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         second == 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      second = serving();
    }
    ASSERT_GT(second, 0) << "no server came back";
    struct stat info {};
    ASSERT_EQ(::stat((runtime_ + "/tavrin-audio-server").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    const auto moved = testsupport::runProcess(
        TAVRIN_SERVER_BIN, {"ctl", "set-default", "--output", "USBHeadsetDevice", "--socket", socket_});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    const json heard = lineWhere(command, [](const json& l) {
      return l["event"] == "default_output_changed" && l.value("uid", "") == "USBHeadsetDevice";
    });
    EXPECT_FALSE(heard.is_null()) << "the command is not on the new server";
    command.signal(SIGKILL);
    command.wait(10);
    testsupport::stopProcessesMentioning(socket_);
  }
}

TEST(IdleServer, EndsAfterItsQuietPeriodUnlessItHoldsSomethingALaterRunWouldLookFor) {
  ScratchDir dir;
  const std::string path = dir.path() + "/sock";
  // The helper starts its servers with a quiet period of minutes; this one's is short.
  struct Case {
    const char* what;
    std::vector<std::string> setUp;  // a ctl verb; empty: none
    bool client;                     // a connection stays open
    bool ends;
  };
  const Case cases[] = {
      {"nothing", {}, false, true},
      {"a tap", {"add-tap", "--uuid", testsupport::kSystemTap}, false, false},
      {"an added process", {"add-process", "--pid", "4242"}, false, false},
      {"a fault", {"fail", "--call", "get", "--status", "nope"}, false, false},
      {"a client", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackgroundProcess server(TAVRIN_SERVER_BIN, {"serve", "--socket", path, "--idle-exit", "1"});
    ASSERT_TRUE(testsupport::waitForSocket(path, 20, server.pid()));
    if (!c.setUp.empty()) {
      auto args = c.setUp;
      args.insert(args.begin(), "ctl");
      args.insert(args.end(), {"--socket", path});
      ASSERT_EQ(testsupport::runProcess(TAVRIN_SERVER_BIN, args).exitCode, 0);
    }
    const int client = c.client ? audio_server::wire::connectUnix(path) : -1;
    // Three quiet periods for one that stays; a generous guard for one that ends.
    EXPECT_EQ(testsupport::waitForExit(server.pid(), c.ends ? kOuterGuardSeconds : 3), c.ends);
    if (c.ends) {
      const auto result = server.wait(5);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->exitCode, 0);
      EXPECT_FALSE(std::filesystem::exists(path)) << "its socket is left behind";
    } else {
      server.signal(SIGTERM);
      ASSERT_TRUE(server.wait(10));
    }
    if (client >= 0) ::close(client);
  }
}

}  // namespace
