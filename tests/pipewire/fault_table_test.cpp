// Faults a desktop meets besides a PipeWire restart (restart_test.cpp): the
// session manager killed, our server killed or stopped. Each is inflicted
// while every long-running command runs at once, as a host runs them: the
// relay's microphone fed at real time and recorded, the system pair recorded
// while its tap mutes a player, a watch and a guard. Whatever the fault, the
// host stays on PipeWire, the microphone carries the host's tone again, the
// speakers never carry it, a muted player plays again once the server is
// gone, and nothing of ours outlives the commands.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipewire/autostart_fixture.h"
#include "pipewire/one_shot_runs.h"
#include "pipewire/pipewire_environment.h"
#include "pipewire/relay_host.h"
#include "support/background_process.h"
#include "support/desktop_recorders.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Json;

constexpr double kPlayerHz = 660;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

float peakOf(const testsupport::Recording& recording) {
  float peak = 0;
  for (const float s : recording.samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

// Every line a long-running command wrote, read as it goes.
class EventLog {
 public:
  explicit EventLog(testsupport::BackgroundProcess& process) : process_(process) {}
  void drain() {
    while (const auto line = process_.readLine(0.01)) lines_.push_back(*line);
  }
  const std::vector<std::string>& lines() const { return lines_; }
  std::size_t countOf(const std::string& text) const {
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
  std::string joined() const {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  testsupport::BackgroundProcess& process_;
  std::vector<std::string> lines_;
};

struct Fault {
  const char* name;
  std::function<void(testsupport::PrivatePipeWire&, pid_t server)> inflict;
  bool serverDies;
  // WirePlumber 0.4.13 restarted while devices run never links anything
  // again (nor does it without us): only what is ours is judged then.
  bool linksAgain = true;
};

class FaultTable : public Autostart, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultTable, EveryCommandRidesItOutOnPipeWire) {
  const Fault& fault = GetParam();
  auto& daemon = *pw;
  const auto env = daemon.env();

  // A player the system tap mutes, on the headphones (the speakers carry nothing of ours).
  auto player =
      testsupport::startPwPlay(daemon, testsupport::writeToneWav(daemon, kPlayerHz, 600), "headphones");
  testsupport::expectOk(helper(
      {"start-system", "--exclusive", "false", "--pid", std::to_string(player->pid()), "--mute", "muted"}));
  ASSERT_EQ(serverState().value("engine", ""), "pipewire");
  RelayHost host(env);
  ASSERT_TRUE(host.ready());
  testsupport::BackgroundProcess hostProcess("/bin/sleep", {"600"});
  testsupport::BackgroundProcess guard(TAVRIN_HELPER_BIN,
                                       {"guard", "--parent-pid", std::to_string(hostProcess.pid())}, env);
  testsupport::BackgroundProcess watch(TAVRIN_HELPER_BIN, {"watch", "--seconds", "600"}, env);
  EventLog relayEvents(host.relay()), guardEvents(guard), watchEvents(watch);
  ASSERT_TRUE(eventually(
      [&] {
        guardEvents.drain();
        watchEvents.drain();
        return guardEvents.countOf("\"guarding\"") == 1 && watchEvents.countOf("\"watching\"") == 1;
      },
      10));
  ASSERT_TRUE(eventually([&] { return microphoneCarriesTheTone(daemon); }, 10))
      << "the microphone never carried the tone";
  auto systemRecorder = std::make_unique<testsupport::RunningRecorder>(
      daemon, testsupport::DesktopRecorder::parecord, testsupport::kSystemUID);
  auto micRecorder = std::make_unique<testsupport::RunningRecorder>(
      daemon, testsupport::DesktopRecorder::parecord, testsupport::kMicUID);
  auto speakers = std::make_unique<testsupport::RunningRecorder>(
      daemon, testsupport::DesktopRecorder::parecord, "speakers.monitor");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const pid_t firstServer = serverPid();

  OneShotRuns oneShots(env);
  fault.inflict(daemon, firstServer);
  const auto back = Clock::now();
  bool micBack = false;
  if (fault.linksAgain) {
    micBack = eventually([&] { return microphoneCarriesTheTone(daemon); }, 30);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the commands' time to react
  }
  const double micBackAfter = micBack ? secondsSince(back) : -1;
  EXPECT_TRUE(micBack || !fault.linksAgain)
      << "the microphone did not carry the tone again; " << serverCondition() << "; the server's log:\n"
      << logText();
  relayEvents.drain();
  guardEvents.drain();
  watchEvents.drain();
  std::printf("[ events ] %s\nrelay:\n%sguard:\n%swatch:\n%s", fault.name, relayEvents.joined().c_str(),
              guardEvents.joined().c_str(), watchEvents.joined().c_str());
  // One more run after the microphone is back, so that a server on the wrong engine is seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  oneShots.stop();
  EXPECT_EQ(serverState().value("engine", ""), "pipewire");
  EXPECT_EQ(oneShots.seen().count("BuiltInSpeakerDevice"), 0U) << "a host was handed the simulated machine";
  EXPECT_TRUE(oneShots.odd().empty()) << oneShots.odd().front();
  std::printf(
      "[ figures  ] %s: the microphone carries the tone %.2f s after the fault ended; longest "
      "list-devices %.2f s over %d runs\n",
      fault.name, micBackAfter, oneShots.longest(), oneShots.runs());
  RecordProperty("tone_back_after_s", std::to_string(micBackAfter));
  RecordProperty("longest_one_shot_s", std::to_string(oneShots.longest()));

  // The speakers never carried the microphone's audio, before, during or after.
  EXPECT_EQ(peakOf(speakers->finish()), 0.0F) << "the speakers carried something through the fault";
  if (fault.linksAgain) {
    auto speakersAfter = std::make_unique<testsupport::RunningRecorder>(
        daemon, testsupport::DesktopRecorder::parecord, "speakers.monitor");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(peakOf(speakersAfter->finish()), 0.0F) << "the speakers carried something after the fault";
  }
  micRecorder->finish();
  systemRecorder->finish();

  // A player the dead server's tap muted plays on its sink again.
  if (fault.serverDies) {
    EXPECT_TRUE(eventually(
        [&] {
          return std::fabs(
                     testsupport::analyseTone(testsupport::recordSink(daemon, "headphones", 0.5)).frequency -
                     kPlayerHz) < 15;
        },
        15))
        << "the muted player stayed silent after the server's death";
  }
  if (fault.serverDies) {
    EXPECT_NE(serverPid(), firstServer) << "a new server serves";
  }

  // What each command said: the relay lost its microphone only to restore it; the guard kept
  // guarding; the watch kept watching and never saw the simulated machine.
  relayEvents.drain();
  guardEvents.drain();
  watchEvents.drain();
  if (relayEvents.countOf("\"microphone_lost\"") > 0) {
    EXPECT_GE(relayEvents.countOf("\"microphone_restored\""), 1U) << relayEvents.joined();
  }
  EXPECT_EQ(relayEvents.countOf("\"stopped\""), 0U) << relayEvents.joined();
  EXPECT_EQ(guardEvents.countOf("\"destroyed\""), 0U) << guardEvents.joined();
  for (const auto* log : {&relayEvents, &guardEvents, &watchEvents}) {
    EXPECT_EQ(log->joined().find("Built-in"), std::string::npos) << log->joined();
  }

  // The commands end: nothing of ours is left in the graph.
  if (fault.linksAgain) {
    host.end();
  } else {
    // Its stream no longer runs, so its input would never drain.
    host.stopWriting();
    host.relay().signal(SIGTERM);
    EXPECT_TRUE(host.relay().wait(20).has_value()) << "the relay did not end on SIGTERM";
  }
  hostProcess.signal(SIGKILL);
  const auto guardEnd = guard.wait(30);
  ASSERT_TRUE(guardEnd.has_value()) << "the guard did not end after its parent";
  EXPECT_NE(guardEnd->out.find("\"destroyed\""), std::string::npos) << guardEnd->out;
  watch.signal(SIGTERM);
  EXPECT_TRUE(watch.wait(10).has_value());
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& name : testsupport::graphSets(testsupport::dumpGraph(daemon)).nodes) {
          if (name.rfind("com.tavrinapp.", 0) == 0 || name.rfind("tavrin-audio-server", 0) == 0) return false;
        }
        return true;
      },
      10))
      << "something of ours is left in the graph";
}

const Fault kFaults[] = {
    {"WirePlumberKilledAndRestarted",
     [](testsupport::PrivatePipeWire& pw, pid_t) { pw.restartWirePlumber(); }, false, false},
    {"ServerKilled",
     [](testsupport::PrivatePipeWire&, pid_t server) { ASSERT_EQ(::kill(server, SIGKILL), 0); }, true},
    {"ServerStoppedFor5s",
     [](testsupport::PrivatePipeWire&, pid_t server) {
       ASSERT_EQ(::kill(server, SIGSTOP), 0);
       std::this_thread::sleep_for(std::chrono::seconds(5));
       ASSERT_EQ(::kill(server, SIGCONT), 0);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(kFaults),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pwtest
