// relay run as a host runs it: its events, its adoption of leftovers, its
// refusals and its ways of ending, against a private audio system.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <map>

#include "relay/relay_process_fixture.h"

namespace relaytest {
namespace {

// Each test follows a relay's event lines and ends it either by closing its input, which gives the
// reason "eof", or by SIGTERM, which gives "sigterm".
class RelayCli : public RelayProcess {};

TEST_F(RelayCli, ReadyHasExactlyItsKeysAndDescribesTheRun) {
  Json ready;
  auto relay = startRelay({}, &ready);
  // The whole key list is compared, so a key added to "ready" fails here as surely as a missing
  // one. No adoption was asked for, hence no "adopt_failed".
  std::vector<std::string> expected{
      "adopted",      "aggregateNominalRate", "aggregateUID", "engine_out_rate", "event", "listening",
      "mute",         "out_device_name",      "pid",          "prebuffer_ms",    "rate",  "tapUUID",
      "tap_channels", "tap_sample_rate",      "t_engine_ms",  "t_total_ms"};
  // The comparison depends on order, and byte order differs from the reading order above: '_'
  // comes before 'a', so "t_engine_ms" goes before "tapUUID".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keysOf(ready), expected) << ready.dump();
  EXPECT_EQ(ready.at("adopted"), false);
  EXPECT_EQ(ready.at("aggregateUID"), kMicUID);
  EXPECT_EQ(ready.at("tapUUID"), kMicTap);
  EXPECT_EQ(ready.at("pid"), relay->pid());
  EXPECT_EQ(ready.at("rate"), 24000);
  EXPECT_EQ(ready.at("mute"), 1);
  EXPECT_EQ(ready.at("listening"), false);
  EXPECT_EQ(ready.at("tap_channels"), 1);
  EXPECT_EQ(devices(kMicUID).size(), 1u);
  EXPECT_EQ(taps(kMicTap).size(), 1u);
  relay->closeInput();
  stopped(*relay);
  EXPECT_TRUE(devices(kMicUID).empty()) << "cleanup is on by default";
  EXPECT_TRUE(taps(kMicTap).empty());
}

TEST_F(RelayCli, AdoptionFindsNothingThenAdoptsWhatACleanupFreeRunLeft) {
  Json ready;
  // With nothing to adopt, the relay says "missing" and makes a new pair instead of giving up.
  // Cleanup is off so that this pair outlives the run and becomes the second run's leftover.
  auto first = startRelay({"--adopt", "1", "--cleanup", "0"}, &ready);
  EXPECT_EQ(ready.at("adopted"), false);
  EXPECT_EQ(ready.at("adopt_failed"), "missing");
  first->closeInput();
  const Json end = stopped(*first);
  EXPECT_EQ(end.at("cleanup"), false);
  EXPECT_FALSE(end.contains("cleanup_error"));
  ASSERT_EQ(devices(kMicUID).size(), 1u) << "--cleanup 0 leaves the aggregate";
  ASSERT_EQ(taps(kMicTap).size(), 1u);

  auto second = startRelay({"--adopt", "1"}, &ready);
  EXPECT_EQ(ready.at("adopted"), true);
  EXPECT_FALSE(ready.contains("adopt_failed"));
  EXPECT_EQ(devices(kMicUID).size(), 1u) << "adoption creates nothing";
  // The leftover tap was made for the first process, which has ended. Adoption has to point it at
  // the second relay's own process object, and at nothing else.
  const auto object = processObjectOf(second->pid());
  ASSERT_TRUE(object);
  const auto tap = taps(kMicTap);
  ASSERT_EQ(tap.size(), 1u);
  EXPECT_EQ(tap[0].at("description").at("processes"), Json::array({*object}));
  second->signal(SIGTERM);
  stopped(*second);
}

// A leftover exclusive stereo tap would make every other process's audio the
// microphone; adoption must narrow it to this process, non-exclusive, mono.
TEST_F(RelayCli, AdoptingAnExclusiveLeftoverTargetsThisProcessOnly) {
  // The leftover is the opposite of what a relay wants in each setting: exclusive, stereo and
  // unmuted. Its id is kept to tell later whether the tap was changed or replaced.
  const auto tapID = sim.ctl({"add-tap", "--uuid", kMicTap, "--exclusive", "1", "--mono", "0", "--mute", "0"})
                         .at("tapID")
                         .get<std::uint32_t>();
  sim.ctl({"add-aggregate", "--uid", kMicUID, "--tap", kMicTap});
  Json ready;
  auto relay = startRelay({"--adopt", "1"}, &ready);
  EXPECT_EQ(ready.at("adopted"), true) << ready.dump();
  const auto tap = taps(kMicTap);
  ASSERT_EQ(tap.size(), 1u);
  // The same id shows that the tap was corrected in place, not destroyed and made again.
  EXPECT_EQ(tap[0].at("id"), tapID);
  const Json& description = tap[0].at("description");
  EXPECT_EQ(description.at("exclusive"), false);
  EXPECT_EQ(description.at("mono"), true);
  EXPECT_EQ(description.at("processes"), Json::array({*processObjectOf(relay->pid())}));

  // Another app plays while the microphone is recorded: the recording stays silent.
  Recorder mic(sim, kMicUID, "mic");
  // Gives the recorder time to start, so that it is already listening when the other process
  // begins to play.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  BackgroundProcess player(TAVRIN_SERVER_BIN,
                           {"play", "--tone", "440", "--seconds", "0.6", "--socket", sim.socketPath()});
  EXPECT_TRUE(player.wait(5));
  const auto recorded = firstChannel(mic.stop());
  // An empty recording would prove nothing about silence, so it must fail before the level is
  // judged.
  ASSERT_FALSE(recorded.empty());
  EXPECT_LT(rms(recorded), 0.01) << "another process's audio reached the microphone";
  relay->signal(SIGTERM);
  stopped(*relay);
}

TEST_F(RelayCli, StatsCarryExactlyTheirKeys) {
  auto relay = startRelay({"--stats-s", "0.2"});
  const Json stats = nextEvent(*relay, "stats", 2);
  // A copy, because three keys are added that belong to the event line and not to the shared list
  // of statistics.
  std::vector<std::string> expected = kStatsKeys;
  expected.insert(expected.end(), {"event", "listening", "t_ms"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keysOf(stats), expected) << stats.dump();
  EXPECT_EQ(stats.at("lock_miss"), 0);
  EXPECT_EQ(stats.at("engine_running"), true);
  EXPECT_EQ(stats.at("frames_in"), 0);
  EXPECT_EQ(stats.at("dry"), 0) << "no underrun before the first audio";
  const Json later = nextEvent(*relay, "stats", 2);
  // At a period of 200 ms the gap is allowed to shrink to half, since a first line that came late
  // brings the second one closer.
  EXPECT_GT(later.at("t_ms").get<double>(), stats.at("t_ms").get<double>() + 100);
  relay->signal(SIGTERM);
  const Json end = stopped(*relay);
  EXPECT_EQ(end.at("reason"), "sigterm");
  EXPECT_EQ(end.at("engine_running"), false);
}

// The shortest period accepted: the lines come at about their rate and the
// main queue still has room for SIGTERM.
TEST_F(RelayCli, StatsAtTheShortestPeriodLeaveRoomForTheRest) {
  auto relay = startRelay({"--stats-s", "0.001"});
  // A busy machine may merge ticks, never starve them: the lines keep coming,
  // at a period far below the default second's.
  const auto start = std::chrono::steady_clock::now();
  // Only stats lines are counted; other events may come between them. At the default period of a
  // second, 200 lines would take 200 s, so the limit of 20 s, an average of 100 ms a line, still
  // tells the short period from the default.
  for (int lines = 0; lines < 200;) {
    const auto line = relay->readLine(1);
    ASSERT_TRUE(line) << "no line for a second after " << lines << " stats lines";
    if (Json::parse(*line).at("event") == "stats") ++lines;
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << lines << " stats lines";
  }
  relay->signal(SIGTERM);
  // Times the shutdown alone, apart from the 200 lines before it: SIGTERM has to get its turn
  // among the ticks within two seconds.
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(stopped(*relay).at("reason"), "sigterm");
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
}

TEST_F(RelayCli, ListeningFollowsTheRecordingApp) {
  auto relay = startRelay();
  auto mic = std::make_unique<Recorder>(sim, kMicUID, "mic");
  // The whole object is compared, so the event may carry no key besides these two.
  EXPECT_EQ(nextEvent(*relay, "listening_changed", 5),
            (Json{{"event", "listening_changed"}, {"listening", true}}));
  mic->stop();
  EXPECT_EQ(nextEvent(*relay, "listening_changed", 5),
            (Json{{"event", "listening_changed"}, {"listening", false}}));
  relay->signal(SIGTERM);
  stopped(*relay);
}

TEST_F(RelayCli, AnotherHelperRemovingTheAggregateIsReported) {
  auto relay = startRelay();
  const auto removal = sim.helper({"stop", "--mic"});
  EXPECT_EQ(removal.exitCode, 0) << removal.err;
  EXPECT_EQ(nextEvent(*relay, "aggregate_alive_changed", 5),
            (Json{{"event", "aggregate_alive_changed"}, {"alive", false}}));
  relay->signal(SIGTERM);
  const Json end = stopped(*relay);
  EXPECT_FALSE(end.contains("cleanup_error")) << "nothing left to remove is no error";
}

TEST_F(RelayCli, DefaultOutputChangeRestartsTheEngineAndTheMicrophoneStillCarriesTheAudio) {
  // "ready" comes before the listeners exist; the first "stats" line comes after them.
  auto relay = startRelay({"--stats-s", "0.2"});
  nextEvent(*relay, "stats", 10);
  sim.ctl({"set-default", "--output", "USBHeadsetDevice"});
  // The engine's reaction and the listener's line may come in either order.
  std::map<std::string, Json> seen;
  // Waits for both reports, in either order. If the engine was not running at its configuration
  // change, the loop also waits for "engine_restarted"; if it was running, no restart line is
  // required. The contains() tests come first because at() throws on a missing key.
  while (
      !seen.contains("default_output_changed") || !seen.contains("engine_config_change") ||
      (seen.at("engine_config_change").at("engine_running") == false && !seen.contains("engine_restarted"))) {
    const Json line = nextLine(*relay, 5);
    ASSERT_FALSE(line.is_null()) << "seen so far: " << Json(seen).dump();
    // Stats lines keep coming every 0.2 s and say nothing about the change, so they are left out.
    if (line.at("event") != "stats") seen[line.at("event").get<std::string>()] = line;
  }
  EXPECT_EQ(seen.at("default_output_changed").at("uid"), "USBHeadsetDevice");
  EXPECT_EQ(seen.at("engine_config_change").at("engine_out_rate"), 44100) << "the headset's rate";
  if (seen.contains("engine_restarted")) {
    EXPECT_EQ(seen.at("engine_restarted"), (Json{{"event", "engine_restarted"}, {"ok", true}}));
  }

  Recorder mic(sim, kMicUID, "mic");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  writePaced(*relay, tone(1000, 0.6));
  // Lets the audio still waiting in the ring play out before the recording is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto recorded = firstChannel(mic.stop());
  // The bound sits well below the tone's own level because the recording also holds the quiet
  // before and after the tone, which lowers the average.
  EXPECT_GT(rms(recorded), 0.1) << "the microphone went quiet after the output device changed";
  relay->closeInput();
  EXPECT_EQ(stopped(*relay).at("reason"), "eof");
}

// Each change reports the device played on after it, never the one before.
TEST_F(RelayCli, ConfigurationChangesReportTheRateTheEngineNowPlaysAt) {
  auto relay = startRelay({"--stats-s", "0.2"});
  nextEvent(*relay, "stats", 10);  // the handlers exist
  // Returns only after the engine has restarted, so that the next change does not land in the
  // middle of this one and each report belongs to its own change.
  const auto changeTo = [&](const std::vector<std::string>& ctl) {
    sim.ctl(ctl);
    const Json change = nextEvent(*relay, "engine_config_change", 5);
    EXPECT_EQ(nextEvent(*relay, "engine_restarted", 5).at("ok"), true);
    return change;
  };
  // The three rates differ from their neighbours on purpose. Starting from the speakers' 48000, a
  // report that lagged one change behind would read 48000, 44100, 96000 instead. The middle step
  // changes the rate of the device in use, not the choice of device.
  EXPECT_EQ(changeTo({"set-default", "--output", "USBHeadsetDevice"}).at("engine_out_rate"), 44100);
  EXPECT_EQ(changeTo({"set-rate", "--uid", "USBHeadsetDevice", "--rate", "96000"}).at("engine_out_rate"), 96000);
  EXPECT_EQ(changeTo({"set-default", "--output", kSpeakers}).at("engine_out_rate"), 48000);
  relay->signal(SIGTERM);
  stopped(*relay);
}

TEST_F(RelayCli, EndOfInputDrainsThenStopsWithEof) {
  auto relay = startRelay();
  relay->writeInput(pcm16(tone(1000, 0.3)));
  relay->closeInput();
  const Json eof = nextEvent(*relay, "stdin_eof", 5);
  // 0.3 s at 24000 samples a second is 7200 frames.
  EXPECT_EQ(eof.at("frames_in"), 7200);
  std::vector<Json> between;
  // Collects the lines that come before "stopped": after "stdin_eof" there must be none.
  const Json end = stopped(*relay, &between);
  EXPECT_TRUE(between.empty()) << between.front().dump();
  EXPECT_EQ(end.at("reason"), "eof");
  EXPECT_EQ(end.at("cleanup"), true);
  EXPECT_EQ(end.at("ring_frames"), 0);
  expectAllAccountedFor(end);
}

TEST_F(RelayCli, InputClosedBeforeAnyAudio) {
  auto relay = startRelay();
  relay->closeInput();
  const Json eof = nextEvent(*relay, "stdin_eof", 5);
  EXPECT_EQ(eof.at("frames_in"), 0);
  const Json end = stopped(*relay);
  EXPECT_EQ(end.at("reason"), "eof");
  // No audio ever arrived, so the end must come without anything having been played, and the empty
  // ring must not count as an underrun.
  EXPECT_EQ(end.at("frames_out"), 0);
  EXPECT_EQ(end.at("dry"), 0);
}

// The signal must reach its source even when it lands while the helper threads are starting.
TEST_F(RelayCli, SigtermRightAfterReadyStopsEveryTime) {
  // Where the signal lands depends on timing, so one run would prove little; twenty give the race
  // more chances to show.
  for (int run = 0; run < 20; ++run) {
    auto relay = startRelay({"--pre-silence-ms", "0"});
    relay->signal(SIGTERM);
    // Reads the very next line instead of searching for "stopped", so any other event after the
    // signal counts as a lost SIGTERM.
    const std::optional<std::string> line = relay->readLine(5);
    ASSERT_TRUE(line) << "run " << run << ": no \"stopped\" after SIGTERM";
    const Json end = Json::parse(*line);
    ASSERT_EQ(end.at("event"), "stopped") << "run " << run << ": the SIGTERM was lost: " << end.dump();
    EXPECT_EQ(end.at("reason"), "sigterm") << "run " << run;
    const auto exit = relay->wait(5);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->exitCode, 0) << "run " << run << exit->err;
    EXPECT_EQ(exit->out, "");
  }
}

// The process exits while the reader waits on its input and the render thread plays.
TEST_F(RelayCli, SigtermDuringPlaybackExitsCleanly) {
  for (int run = 0; run < 3; ++run) {
    auto relay = startRelay({"--pre-silence-ms", "0", "--prebuffer-ms", "20"});
    relay->writeInput(pcm16(tone(1000, 0.5)));
    // Signals after 100, 150 and 200 ms, to stop the relay at different points of the playback.
    // The tone lasts 500 ms and the input stays open, so there is still audio to play and the
    // reader is still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * run));
    relay->signal(SIGTERM);
    const Json end = stopped(*relay);
    EXPECT_EQ(end.at("reason"), "sigterm");
    EXPECT_GT(end.at("frames_out").get<std::int64_t>(), 0) << "the render thread was not running yet";
  }
}

TEST_F(RelayCli, RemovalThatKeepsFailingIsReportedAfterFiveTries) {
  auto relay = startRelay();
  // Set only once the relay is ready, so that the fault meets the removal at the end and not the
  // start.
  sim.ctl({"fail", "--call", "destroy_aggregate", "--status", "nope"});
  relay->signal(SIGTERM);
  const Json end = stopped(*relay);
  EXPECT_EQ(end.at("reason"), "sigterm");
  // A failed removal is named in "stopped" but does not prevent it: the relay still ends, with its
  // usual reason.
  EXPECT_EQ(end.at("cleanup_error"), "destroy_aggregate") << end.dump();
  sim.ctl({"clear-faults"});
  EXPECT_EQ(devices(kMicUID).size(), 1u);
}

struct AbsurdOption {
  std::string option;
  std::string value;
};

// The fixture is already a test class, so the parameter is mixed in through WithParamInterface;
// TestWithParam would bring in a second test base.
class RelayRefuses : public RelayProcess, public ::testing::WithParamInterface<AbsurdOption> {};

// Refused before any audio object is touched: the machine is as it was.
TEST_P(RelayRefuses, AbsurdValuesNamingTheOption) {
  const Json before = sim.state();
  testsupport::RunOptions options;
  // A relay that accepted the value would keep running, so the wait for it is bounded.
  options.timeoutSeconds = 10;
  const auto result = sim.helper({"relay", "--mic", GetParam().option, GetParam().value}, options);
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_EQ(result.out, "");
  // Parsing without exceptions lets output that is not JSON fail the assertion below, which prints
  // it.
  const Json error = Json::parse(result.err, nullptr, false);
  ASSERT_FALSE(error.is_discarded()) << result.err;
  EXPECT_EQ(error.at("error").at("code"), "bad_args");
  EXPECT_NE(error.at("error").at("message").get<std::string>().find(GetParam().option), std::string::npos)
      << result.err;
  const Json after = sim.state();
  // Compares the parts a started relay would alter, not the whole state.
  EXPECT_EQ(after.at("devices"), before.at("devices"));
  EXPECT_EQ(after.at("taps"), before.at("taps"));
  EXPECT_EQ(after.at("processes"), before.at("processes"));
}

// 1e300 is a valid finite double but far beyond any 64-bit count, so it gets through number
// parsing and must be caught by a range check. 1e-9 tests the other end, below the 0.001 that is
// accepted above.
INSTANTIATE_TEST_SUITE_P(Options, RelayRefuses,
                         ::testing::Values(AbsurdOption{"--rate", "1e300"},
                                           AbsurdOption{"--ring-ms", "1e300"},
                                           AbsurdOption{"--stats-s", "1e300"},
                                           // A period the main queue cannot serve besides the rest.
                                           AbsurdOption{"--stats-s", "1e-9"},
                                           AbsurdOption{"--prebuffer-ms", "1e300"},
                                           AbsurdOption{"--pre-silence-ms", "1e300"}),
                         [](const auto& param) {
                           // Test names may hold only letters, digits and underscores. The leading
                           // dashes are cut and every other character is replaced, so "--stats-s"
                           // with "1e-9" becomes "stats_s_1e_9". The value is part of the name
                           // because "--stats-s" appears twice and names must be unique.
                           std::string name = param.param.option.substr(2) + "_" + param.param.value;
                           std::replace_if(
                               name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
                           return name;
                         });

}  // namespace
}  // namespace relaytest
