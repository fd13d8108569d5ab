// What the host sends to the microphone never reaches the speakers, whatever
// happens to the relay's tap: the audio system restarting under it, or a
// second relay on the same identities. Staged with real processes: the
// relay fed a tone throughout, a recording app on the speakers (the default
// output device) and one on the microphone.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "relay/relay_process_fixture.h"
#include "support/audio_state.h"
#include "support/scratch_dir.h"

namespace relaytest {
namespace {

using testsupport::ScratchDir;

float peak(const std::vector<float>& samples) {
  float most = 0;
  for (const float s : samples) most = std::max(most, std::fabs(s));
  return most;
}

// Keeps a relay's input fed with a 1 kHz tone at about real time until stopped.
class ToneFeeder {
 public:
  explicit ToneFeeder(BackgroundProcess& relay)
      : thread_([this, &relay] {
          const std::string chunk = pcm16(tone(1000, 0.05));  // whole periods: the tone runs on seamlessly
          auto next = std::chrono::steady_clock::now();
          while (!stop_.load()) {
            relay.writeInput(chunk);
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~ToneFeeder() { stop(); }
  ToneFeeder(const ToneFeeder&) = delete;
  ToneFeeder& operator=(const ToneFeeder&) = delete;

  // The relay must not be stopped (SIGSTOP) then: the write may wait on it.
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The microphone carries the relay's tone: recorded for a while, loud, 1 kHz.
void expectToneOnTheMicrophone(const TestServer& sim) {
  Recorder mic(sim, kMicUID, "mic");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto heard = firstChannel(mic.stop());
  const std::size_t start = firstLoud(heard);
  ASSERT_LT(start + 4800, heard.size()) << "the microphone stayed silent";
  EXPECT_GT(rms(heard, start), 0.1);
  EXPECT_NEAR(zeroCrossingHz(heard, 48000, start, heard.size()), 1000, 5);
}

// Lines are read until the event; null after the timeout.
Json eventWithin(BackgroundProcess& relay, const std::string& event, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto line = relay.readLine(0.2);
    if (!line) continue;
    const Json parsed = Json::parse(*line, nullptr, false);
    if (parsed.value("event", "") == event) return parsed;
  }
  return Json();
}

std::unique_ptr<BackgroundProcess> startRelayOn(const TestServer& sim,
                                                const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"relay", "--mic", "--pre-silence-ms", "50"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto relay = std::make_unique<BackgroundProcess>(TAVRIN_HELPER_BIN, args, sim.env());
  const Json ready = nextLine(*relay);
  EXPECT_EQ(ready.value("event", ""), "ready") << ready.dump();
  return relay;
}

Json stoppedLine(BackgroundProcess& relay) {
  const Json line = nextEvent(relay, "stopped", 10);
  const auto end = relay.wait(10);
  EXPECT_TRUE(end && end->exitCode == 0) << (end ? end->err : "still running");
  return line;
}

struct RestartCase {
  std::string name;
  // The relay is held (SIGSTOP) while the server dies and the next one comes
  // up, so that it meets a new server with a recorder already on the speakers.
  bool frozenMeanwhile;
  // How long no server answers: the relay's checks meanwhile fail.
  double downSeconds;
};

void PrintTo(const RestartCase& test, std::ostream* out) { *out << test.name; }

class RelayAcrossARestart : public ::testing::TestWithParam<RestartCase> {
 protected:
  ScratchDir dir_;
};

TEST_P(RelayAcrossARestart, SpeakersStaySilentAndTheMicrophoneComesBack) {
  const std::string socket = dir_.path() + "/sock";
  auto sim = TestServer::at(socket);
  auto relay = startRelayOn(*sim);
  ToneFeeder feeder(*relay);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  if (GetParam().frozenMeanwhile) relay->signal(SIGSTOP);
  ::kill(sim->pid(), SIGKILL);
  sim.reset();
  std::this_thread::sleep_for(std::chrono::duration<double>(GetParam().downSeconds));
  sim = TestServer::at(socket);
  auto speakers = std::make_unique<Recorder>(*sim, kSpeakers, "speakers");
  if (GetParam().frozenMeanwhile) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    relay->signal(SIGCONT);
  }

  const Json lost = eventWithin(*relay, "microphone_lost", 15);
  ASSERT_FALSE(lost.is_null()) << "the relay never noticed its tap was gone";
  const Json restored = eventWithin(*relay, "microphone_restored", 15);
  ASSERT_FALSE(restored.is_null()) << "the relay never made its pair again";
  EXPECT_EQ(restored.at("remade"), true);
  EXPECT_EQ(testsupport::devicesIn(sim->state(), kMicUID).size(), 1u);

  expectToneOnTheMicrophone(*sim);
  const auto heard = firstChannel(speakers->stop());
  ASSERT_GT(heard.size(), 24000u) << "the speakers' recording is too short to judge";
  EXPECT_EQ(peak(heard), 0.0f) << "the relay's audio reached the speakers";

  feeder.stop();
  relay->closeInput();
  EXPECT_EQ(stoppedLine(*relay).at("reason"), "eof");
  EXPECT_TRUE(testsupport::devicesIn(sim->state(), kMicUID).empty())
      << "the pair made again is removed at the end too";
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayAcrossARestart,
                         ::testing::Values(RestartCase{"FrozenWhileTheServerRestarts", true, 0},
                                           RestartCase{"RunningWhileTheServerRestarts", false, 0},
                                           RestartCase{"RunningWhileNoServerAnswers", false, 1.5}),
                         [](const auto& test) { return test.param.name; });

struct HostChange {
  std::string name;
  std::vector<std::string> run;      // a helper command on the microphone pair
  std::vector<std::string> reasons;  // either may be seen first
  // tap-mute reads its write back, and the relay may have muted the tap again by then.
  bool mayBeUndoneBeforeItsReadBack;
};

void PrintTo(const HostChange& change, std::ostream* out) { *out << change.name; }

class PairTakenAway : public RelayProcess, public ::testing::WithParamInterface<HostChange> {};

// Whatever took the pair away, the relay reports it, makes it again as it
// was asked to (its own process only, muted) and the microphone carries on.
// Nothing of it reaches the speakers meanwhile, not even the audio the
// server had already queued from the relay while its tap muted it.
TEST_P(PairTakenAway, IsReportedAndMadeAgainAsTheRelayAskedForIt) {
  Recorder speakers(sim, kSpeakers, "speakers");
  auto relay = startRelay();
  ToneFeeder feeder(*relay);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto change = sim.helper(GetParam().run);
  if (!GetParam().mayBeUndoneBeforeItsReadBack) {
    ASSERT_EQ(change.exitCode, 0) << change.err;
  }

  const Json lost = eventWithin(*relay, "microphone_lost", 10);
  ASSERT_FALSE(lost.is_null());
  EXPECT_NE(std::find(GetParam().reasons.begin(), GetParam().reasons.end(), lost.at("reason")),
            GetParam().reasons.end())
      << lost.dump();
  const Json restored = eventWithin(*relay, "microphone_restored", 10);
  ASSERT_FALSE(restored.is_null());
  EXPECT_EQ(restored.at("remade"), true);
  const auto tap = taps(kMicTap);
  ASSERT_EQ(tap.size(), 1u);
  EXPECT_EQ(tap[0].at("description").at("processes"), Json::array({*processObjectOf(relay->pid())}));
  EXPECT_EQ(tap[0].at("description").at("muteBehavior"), 1);
  EXPECT_EQ(devices(kMicUID).size(), 1u);
  expectToneOnTheMicrophone(sim);

  feeder.stop();
  relay->closeInput();
  stoppedLine(*relay);
  EXPECT_TRUE(devices(kMicUID).empty());
  EXPECT_TRUE(taps(kMicTap).empty());
  EXPECT_EQ(peak(firstChannel(speakers.stop())), 0.0f) << "the relay's audio reached the speakers";
}

INSTANTIATE_TEST_SUITE_P(
    Relay, PairTakenAway,
    ::testing::Values(HostChange{"Removed", {"stop", "--mic"}, {"aggregate_gone", "tap_gone"}, false},
                      HostChange{
                          "Unmuted", {"tap-mute", "--mic", "--mute", "unmuted"}, {"tap_unmuted"}, true}),
    [](const auto& test) { return test.param.name; });

class TwoRelays : public RelayProcess {
 protected:
  std::vector<Json> micTaps() const { return taps(kMicTap); }
};

// The microphone is taken: a second relay leaves the first one's pair alone,
// plays nothing, and says why.
TEST_F(TwoRelays, ASecondIsRefusedWhileTheFirstLives) {
  Recorder speakers(sim, kSpeakers, "speakers");
  auto first = startRelay();
  ToneFeeder feeder(*first);
  const auto before = micTaps();
  ASSERT_EQ(before.size(), 1u);

  for (const bool adopt : {false, true}) {
    SCOPED_TRACE(adopt ? "adopting" : "creating");
    const auto second =
        sim.helper({"relay", "--mic", "--pre-silence-ms", "50", "--adopt", adopt ? "1" : "0"});
    EXPECT_EQ(second.out, "") << "no \"ready\" for the refused relay";
    const Json error = testsupport::expectError(second, 4);
    EXPECT_EQ(error.at("op"), "claim_identities") << error.dump();
    EXPECT_EQ(error.at("osstatus"), hal::kAudioDevicePermissionsError);
    EXPECT_EQ(micTaps(), before) << "the first relay's tap was touched";
    EXPECT_EQ(devices(kMicUID).size(), 1u);
  }

  expectToneOnTheMicrophone(sim);
  feeder.stop();
  first->closeInput();
  stoppedLine(*first);
  EXPECT_EQ(peak(firstChannel(speakers.stop())), 0.0f) << "a relay's audio reached the speakers";

  // Once the first has gone, the microphone is free.
  auto next = startRelay();
  ToneFeeder nextFeeder(*next);
  expectToneOnTheMicrophone(sim);
  nextFeeder.stop();
  next->closeInput();
  stoppedLine(*next);
}

// The first relay's pair vanishes while it cannot act, and a second relay
// takes the identities: the first stays silent until the second ends, then
// makes its pair again; neither ever plays on the speakers.
TEST_F(TwoRelays, TheFirstWaitsSilentWhileASecondHoldsTheIdentitiesAndTakesThemBackAfter) {
  Recorder speakers(sim, kSpeakers, "speakers");
  auto first = startRelay();
  // Nothing queued for the speakers of the first while its tap is removed under it.
  first->signal(SIGSTOP);
  ASSERT_EQ(sim.helper({"stop", "--mic"}).exitCode, 0);
  auto second = startRelay();
  const auto secondObject = processObjectOf(second->pid());
  ASSERT_TRUE(secondObject);
  first->signal(SIGCONT);
  ToneFeeder firstFeeder(*first);
  ToneFeeder secondFeeder(*second);

  const Json lost = eventWithin(*first, "microphone_lost", 10);
  ASSERT_FALSE(lost.is_null());
  EXPECT_EQ(lost.at("reason"), "held_by_another") << lost.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_EQ(micTaps().size(), 1u);
  EXPECT_EQ(micTaps()[0].at("description").at("processes"), Json::array({*secondObject}))
      << "the first relay took the second one's pair";

  secondFeeder.stop();
  second->signal(SIGTERM);
  EXPECT_EQ(stoppedLine(*second).at("reason"), "sigterm");
  const Json restored = eventWithin(*first, "microphone_restored", 10);
  ASSERT_FALSE(restored.is_null()) << "the microphone never came back after the second relay ended";
  const auto firstObject = processObjectOf(first->pid());
  ASSERT_TRUE(firstObject);
  ASSERT_EQ(micTaps().size(), 1u);
  EXPECT_EQ(micTaps()[0].at("description").at("processes"), Json::array({*firstObject}));
  expectToneOnTheMicrophone(sim);

  firstFeeder.stop();
  first->closeInput();
  stoppedLine(*first);
  EXPECT_TRUE(devices(kMicUID).empty());
  EXPECT_EQ(peak(firstChannel(speakers.stop())), 0.0f) << "a relay's audio reached the speakers";
}

// A relay whose own pair was taken over cleans up nothing that is not its own.
TEST_F(TwoRelays, TheOneWithoutItsPairLeavesTheHoldersPairInPlaceWhenItEnds) {
  auto first = startRelay();
  first->signal(SIGSTOP);
  ASSERT_EQ(sim.helper({"stop", "--mic"}).exitCode, 0);
  auto second = startRelay();
  first->signal(SIGCONT);
  ASSERT_FALSE(eventWithin(*first, "microphone_lost", 10).is_null());
  first->signal(SIGTERM);
  const Json end = stoppedLine(*first);
  EXPECT_FALSE(end.contains("cleanup_error")) << end.dump();
  EXPECT_EQ(devices(kMicUID).size(), 1u) << "the first relay removed the second one's microphone";
  EXPECT_EQ(micTaps().size(), 1u);
  second->signal(SIGTERM);
  stoppedLine(*second);
}

}  // namespace
}  // namespace relaytest
