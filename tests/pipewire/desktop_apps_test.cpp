// The helper as the applications of a real desktop meet it: PulseAudio
// clients through pipewire-pulse are processes of their own, captured,
// left out and muted by their PIDs; every common recorder hears our sources;
// and a recorder of our source never ends up on the real microphone.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipewire/pipewire_environment.h"
#include "pipewire/relay_host.h"
#include "support/background_process.h"
#include "support/desktop_recorders.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using testsupport::DesktopRecorder;
using testsupport::Json;
using testsupport::Recording;

// Neither is the test microphone's 440 Hz.
constexpr double kFirst = 660;
constexpr double kSecond = 1000;
constexpr double kMicrophoneHz = 440;

std::string pidText(pid_t pid) { return std::to_string(pid); }

class DesktopApps : public PipeWireEngineTest {
 protected:
  // paplay of a long tone, once its stream runs (paplay is pacat: a PulseAudio client).
  std::unique_ptr<testsupport::BackgroundProcess> paplay(double hz) {
    auto player = std::make_unique<testsupport::BackgroundProcess>(
        testsupport::programOnPath("paplay"),
        std::vector<std::string>{testsupport::writeToneWav(*pw, hz, 60)}, pw->env());
    EXPECT_TRUE(testsupport::awaitStreamRunning(*pw, player->pid())) << "paplay's stream never ran";
    return player;
  }
  std::vector<pid_t> listedPids() {
    std::vector<pid_t> pids;
    for (const Json& process : ok({"list-processes"})) pids.push_back(process.value("pid", 0));
    return pids;
  }
};

TEST_F(DesktopApps, PulseApplicationsAreProcessesOfTheirOwnCapturedLeftOutAndMutedByPid) {
  const auto first = paplay(kFirst);
  const auto second = paplay(kSecond);
  const auto pids = listedPids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), first->pid()), pids.end()) << testing::PrintToString(pids);
  EXPECT_NE(std::find(pids.begin(), pids.end(), second->pid()), pids.end()) << testing::PrintToString(pids);
  EXPECT_EQ(std::find(pids.begin(), pids.end(), pw->pulsePid()), pids.end())
      << "pipewire-pulse stands for its applications";

  struct Case {
    std::vector<std::string> args;
    double aggregateHears;
    double speakersHear;
  };
  const std::vector<Case> cases{
      {{"start-system", "--exclusive", "false", "--pid", pidText(first->pid())}, kFirst, 0},
      {{"start-system", "--exclusive", "true", "--pid", pidText(first->pid())}, kSecond, 0},
      {{"start-system", "--exclusive", "false", "--mute", "muted", "--pid", pidText(first->pid())},
       kFirst,
       kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ok(c.args);
    EXPECT_TRUE(testsupport::hearsOnly(
        testsupport::recordWith(*pw, DesktopRecorder::parecord, testsupport::kSystemUID, 1),
        c.aggregateHears));
    if (c.speakersHear > 0) {
      EXPECT_TRUE(testsupport::hearsOnly(testsupport::recordSink(*pw, "speakers", 1), c.speakersHear));
    }
  }
}

TEST_F(DesktopApps, ANativeClientClaimingToBePipeWirePulseStaysItsOwnProcess) {
  testsupport::BackgroundProcess other("/bin/sleep", {"60"});
  auto env = pw->env();
  // What a Pulse application's connection says of itself, said by a native client.
  env["PIPEWIRE_PROPS"] = "{ client.api=pipewire-pulse application.process.id=" + pidText(other.pid()) + " }";
  testsupport::BackgroundProcess player(testsupport::programOnPath("pw-play"),
                                        {testsupport::writeToneWav(*pw, kFirst, 60)}, env);
  ASSERT_TRUE(eventually([&] {
    const auto pids = listedPids();
    return std::find(pids.begin(), pids.end(), player.pid()) != pids.end();
  })) << "pw-play is not listed by its own PID";
  const auto pids = listedPids();
  EXPECT_EQ(std::find(pids.begin(), pids.end(), other.pid()), pids.end()) << testing::PrintToString(pids);
}

TEST_F(DesktopApps, EveryCommonRecorderListsOurSourcesAndHearsTheMicrophone) {
  const auto before = pw->tool("pactl", {"list", "short", "sources"});
  ok({"start-system"});
  RelayHost host(*server);
  ASSERT_TRUE(host.ready());
  const auto listed = pw->tool("pactl", {"list", "sources"});
  for (const auto& [uid, name] : {std::pair{testsupport::kMicUID, testsupport::kMicName},
                                  std::pair{testsupport::kSystemUID, testsupport::kSystemName}}) {
    EXPECT_EQ(before.out.find(uid), std::string::npos) << "listed before it was made";
    EXPECT_NE(listed.out.find("Name: " + uid), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("Description: " + name), std::string::npos) << listed.out;
  }
  // Listed, and no longer needed: with the system tap covering the relay's stream while its microphone
  // is recorded, the server's relay stream stalls now and then (left open).
  ok({"stop"});
  for (const DesktopRecorder recorder : testsupport::everyDesktopRecorder()) {
    SCOPED_TRACE(testsupport::nameOf(recorder));
    const auto heard =
        testsupport::analyseTone(testsupport::recordWith(*pw, recorder, testsupport::kMicUID, 1));
    EXPECT_NEAR(heard.frequency, RelayHost::kHz, RelayHost::kHz * 0.02)
        << "not the host's tone (440 Hz is the test microphone)";
    EXPECT_NEAR(heard.rms, RelayHost::kRms, 0.05) << "not at the host's level";
  }
}

// How one of our sources goes away while an application records it.
struct Removal {
  const char* name;
  const std::string* source;
  // Makes the source and returns what removes it.
  std::function<std::function<void()>(const testsupport::TestServer&, std::unique_ptr<RelayHost>&)> make;
};

std::vector<Removal> removals() {
  const auto helperRun = [](const testsupport::TestServer& server, std::vector<std::string> args) {
    return testsupport::runOk(server, args);
  };
  return {
      {"SystemAudioStopped", &testsupport::kSystemUID,
       [=](const testsupport::TestServer& server, std::unique_ptr<RelayHost>&) {
         helperRun(server, {"start-system"});
         return std::function<void()>([&server, helperRun] { helperRun(server, {"stop"}); });
       }},
      {"SystemAudioServerEnds", &testsupport::kSystemUID,
       [=](const testsupport::TestServer& server, std::unique_ptr<RelayHost>&) {
         helperRun(server, {"start-system"});
         return std::function<void()>([&server] {
           ::kill(server.pid(), SIGTERM);
           testsupport::waitForExit(server.pid(), 10);
         });
       }},
      {"MicrophoneStopped", &testsupport::kMicUID,
       [=](const testsupport::TestServer& server, std::unique_ptr<RelayHost>& host) {
         host = std::make_unique<RelayHost>(server);
         return std::function<void()>([&server, helperRun] { helperRun(server, {"stop", "--mic"}); });
       }},
      {"RelayEnds", &testsupport::kMicUID,
       [](const testsupport::TestServer& server, std::unique_ptr<RelayHost>& host) {
         host = std::make_unique<RelayHost>(server);
         return std::function<void()>([&host] { host->end(); });
       }},
  };
}

struct RecorderAndRemoval {
  DesktopRecorder recorder;
  Removal removal;
};

class SourceRemoved : public PipeWireEngineTest, public ::testing::WithParamInterface<RecorderAndRemoval> {};

TEST_P(SourceRemoved, ItsRecorderNeverHearsTheRealMicrophone) {
  const auto& [recorder, removal] = GetParam();
  std::unique_ptr<RelayHost> host;
  const auto remove = removal.make(*server, host);
  if (host) {
    ASSERT_TRUE(host->ready());
  }
  testsupport::RunningRecorder running(*pw, recorder, *removal.source);
  if (host) host->stopWriting();
  remove();
  // The session manager would have moved it within about half a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto graph = testsupport::dumpGraph(*pw);
  const Recording recording = running.finish();
  // Before the removal it heard the host's tone or silence; afterwards nothing, or silence.
  const auto tail = [&] {
    Recording last = recording;
    const std::size_t keep = std::min<std::size_t>(last.samples.size(), std::size_t{48000} * 2);
    last.samples.erase(last.samples.begin(), last.samples.end() - static_cast<std::ptrdiff_t>(keep));
    return testsupport::analyseTone(last);
  }();
  EXPECT_FALSE(std::fabs(tail.frequency - kMicrophoneHz) < kMicrophoneHz * 0.05 && tail.rms > 0.01)
      << "it heard " << tail.frequency << " Hz at RMS " << tail.rms;
  // Nothing links the test microphone to a recorder.
  const Json microphone = graph.node("microphone");
  for (const Json& object : graph.objects()) {
    if (object.value("type", "") != "PipeWire:Interface:Link") continue;
    EXPECT_NE(object["info"].value("output-node-id", 0U), microphone.value("id", 1U))
        << "a recorder was moved to the microphone";
  }
  if (recorder == DesktopRecorder::parecord) {
    // A PulseAudio application is told its stream was killed, as when a device is unplugged.
    EXPECT_TRUE(running.endedByItself()) << "parecord went on recording";
    EXPECT_EQ(running.exitCode(), 1);
    EXPECT_NE(running.errors().find("Entity killed"), std::string::npos) << running.errors();
  }
}

std::vector<RecorderAndRemoval> recorderRemovals() {
  std::vector<RecorderAndRemoval> all;
  for (const DesktopRecorder recorder : {DesktopRecorder::parecord, DesktopRecorder::pwRecord}) {
    for (const Removal& removal : removals()) all.push_back({recorder, removal});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Recorders, SourceRemoved, ::testing::ValuesIn(recorderRemovals()),
                         [](const auto& instance) {
                           std::string name = testsupport::nameOf(instance.param.recorder);
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name + "_" + instance.param.removal.name;
                         });

}  // namespace
}  // namespace pwtest
