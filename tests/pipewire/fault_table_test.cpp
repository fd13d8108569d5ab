// Faults a desktop meets, each inflicted while every long-running command
// runs at once, as a host runs them: the relay's microphone fed at real time
// and recorded, the system pair recorded while its tap mutes a player, a
// watch and a guard. Whatever the fault, the host stays on PipeWire, the
// microphone carries the host's tone again, the speakers never carry it,
// a muted player plays again once the server is gone, and nothing of ours
// outlives the commands.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipewire/pipewire_environment.h"
#include "pipewire/relay_host.h"
#include "support/background_process.h"
#include "support/desktop_recorders.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"
#include "support/processes_mentioning.h"

namespace pwtest {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Json;

constexpr double kPlayerHz = 660;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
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

struct Scene;

struct Fault {
  const char* name;
  std::function<void(Scene&)> inflict;
  bool pipewireRestarts;  // every client of PipeWire (players, recorders) goes with it
  bool serverDies;
};

// The commands and the applications around them, at the default location as a host runs them.
struct Scene {
  testsupport::PrivatePipeWire* pw = nullptr;
  std::string socket;

  testsupport::ProcessResult helper(const std::vector<std::string>& args) const {
    testsupport::RunOptions opts;
    opts.env = pw->env();
    opts.timeoutSeconds = 30;
    return testsupport::runProcess(TAVRIN_HELPER_BIN, args, opts);
  }
  pid_t serverPid() const {
    std::ifstream lock(socket + ".lock");
    pid_t pid = 0;
    lock >> pid;
    return pid;
  }
  std::string engine() const {
    const auto state = testsupport::runProcess(TAVRIN_SERVER_BIN, {"ctl", "state", "--socket", socket});
    if (state.exitCode != 0) return "";
    return Json::parse(state.out, nullptr, false).value("engine", "");
  }
  bool micCarriesTone() const {
    if (testsupport::dumpGraph(*pw).node(testsupport::kMicUID).is_null()) return false;
    const auto figures = testsupport::analyseTone(testsupport::recordSource(*pw, testsupport::kMicUID, 0.5));
    return std::fabs(figures.frequency - RelayHost::kHz) < 20 && figures.rms > 0.1;
  }
};

class FaultTable : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    scene.pw = &freshDaemon();
    scene.socket = scene.pw->runtimeDir() + "/tavrin-audio-server/socket";
  }
  void TearDown() override { testsupport::stopProcessesMentioning(scene.socket); }

  Scene scene;
};

TEST_P(FaultTable, EveryCommandRidesItOutOnPipeWire) {
  const Fault& fault = GetParam();
  auto& pw = *scene.pw;
  const auto env = pw.env();

  // A player the system tap mutes, on the headphones (the speakers carry nothing of ours).
  auto player = testsupport::startPwPlay(pw, testsupport::writeToneWav(pw, kPlayerHz, 600), "headphones");
  testsupport::expectOk(scene.helper(
      {"start-system", "--exclusive", "false", "--pid", std::to_string(player->pid()), "--mute", "muted"}));
  ASSERT_EQ(scene.engine(), "pipewire");
  RelayHost host(env);
  ASSERT_TRUE(host.ready());
  testsupport::BackgroundProcess hostProcess("sleep", {"600"});
  testsupport::BackgroundProcess guard(TAVRIN_HELPER_BIN, {"guard", "--parent-pid", std::to_string(hostProcess.pid())},
                                       env);
  testsupport::BackgroundProcess watch(TAVRIN_HELPER_BIN, {"watch", "--seconds", "600"}, env);
  EventLog relayEvents(host.relay()), guardEvents(guard), watchEvents(watch);
  ASSERT_TRUE(eventually(
      [&] {
        guardEvents.drain();
        watchEvents.drain();
        return guardEvents.countOf("\"guarding\"") == 1 && watchEvents.countOf("\"watching\"") == 1;
      },
      10));
  ASSERT_TRUE(eventually([&] { return scene.micCarriesTone(); }, 10)) << "the microphone never carried the tone";
  auto systemRecorder = std::make_unique<testsupport::RunningRecorder>(pw, testsupport::DesktopRecorder::parecord,
                                                                       testsupport::kSystemUID);
  auto micRecorder = std::make_unique<testsupport::RunningRecorder>(pw, testsupport::DesktopRecorder::parecord,
                                                                    testsupport::kMicUID);
  auto speakers = std::make_unique<testsupport::RunningRecorder>(pw, testsupport::DesktopRecorder::parecord,
                                                                 "speakers.monitor");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const pid_t firstServer = scene.serverPid();

  fault.inflict(scene);
  const auto back = Clock::now();

  // One-shot commands meanwhile: how long the longest waited, and that none was handed the simulated machine.
  double longestWait = 0;
  double micBackAfter = -1;
  while (secondsSince(back) < 40) {
    const auto asked = Clock::now();
    const auto listed = scene.helper({"list-devices"});
    longestWait = std::max(longestWait, secondsSince(asked));
    EXPECT_EQ(listed.out.find("BuiltInSpeakerDevice"), std::string::npos) << "handed the simulated machine";
    if (listed.exitCode == 0 && scene.micCarriesTone()) {
      micBackAfter = secondsSince(back);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(micBackAfter, 0) << "the microphone did not carry the tone again";
  EXPECT_EQ(scene.engine(), "pipewire");
  std::printf("[ figures ] %s: microphone carrying the tone %.2f s after the fault ended; longest list-devices %.2f s\n",
              fault.name, micBackAfter, longestWait);

  // The speakers never carried the microphone's audio, before, during or after.
  auto speakersAfter = std::make_unique<testsupport::RunningRecorder>(pw, testsupport::DesktopRecorder::parecord,
                                                                      "speakers.monitor");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(peakOf(speakers->finish()), 0.0F) << "the speakers carried something through the fault";
  EXPECT_EQ(peakOf(speakersAfter->finish()), 0.0F) << "the speakers carried something after the fault";
  micRecorder->finish();
  systemRecorder->finish();

  // A player the dead server's tap muted plays on its sink again.
  if (fault.serverDies && !fault.pipewireRestarts) {
    EXPECT_TRUE(eventually(
        [&] {
          return std::fabs(testsupport::analyseTone(testsupport::recordSink(pw, "headphones", 0.5)).frequency -
                           kPlayerHz) < 15;
        },
        15))
        << "the muted player stayed silent after the server's death";
  }
  if (fault.serverDies) {
    EXPECT_NE(scene.serverPid(), firstServer) << "a new server serves";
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
  std::printf("[ events ] %s\nrelay:\n%sguard:\n%swatch:\n%s", fault.name, relayEvents.joined().c_str(),
              guardEvents.joined().c_str(), watchEvents.joined().c_str());

  // The commands end: nothing of ours is left in the graph.
  host.end();
  hostProcess.signal(SIGKILL);
  const auto guardEnd = guard.wait(30);
  ASSERT_TRUE(guardEnd.has_value()) << "the guard did not end after its parent";
  EXPECT_NE(guardEnd->out.find("\"destroyed\""), std::string::npos) << guardEnd->out;
  watch.signal(SIGTERM);
  EXPECT_TRUE(watch.wait(10).has_value());
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& name : testsupport::graphSets(testsupport::dumpGraph(pw)).nodes) {
          if (name.rfind("com.tavrinapp.", 0) == 0 || name.rfind("tavrin-audio-server", 0) == 0) return false;
        }
        return true;
      },
      10))
      << "something of ours is left in the graph";
}

void killPipeWireAndRestartAfter(Scene& scene, std::chrono::milliseconds after) {
  ASSERT_EQ(::kill(scene.pw->pipewirePid(), SIGKILL), 0);
  // Its session manager and pulse server go with it, as a restart after an update takes them.
  scene.pw->stop();
  std::this_thread::sleep_for(after);
  scene.pw->start();
}

void signalServer(Scene& scene, int signo) {
  const pid_t server = scene.serverPid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, signo), 0);
}

const Fault kFaults[] = {
    {"PipeWireKilledBackAfter300ms",
     [](Scene& s) { killPipeWireAndRestartAfter(s, std::chrono::milliseconds(300)); }, true, true},
    {"PipeWireKilledBackAfter3s", [](Scene& s) { killPipeWireAndRestartAfter(s, std::chrono::seconds(3)); }, true,
     true},
    {"WirePlumberKilledAndRestarted",
     [](Scene& s) { s.pw->restartWirePlumber(); },
     false, false},
    {"ServerKilled", [](Scene& s) { signalServer(s, SIGKILL); }, false, true},
    {"ServerStoppedFor5s",
     [](Scene& s) {
       signalServer(s, SIGSTOP);
       std::this_thread::sleep_for(std::chrono::seconds(5));
       signalServer(s, SIGCONT);
     },
     false, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pwtest
