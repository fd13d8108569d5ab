// PipeWire restarted under hosts that run for long (watch, guard and the
// relay's microphone) with the server autostarted as on a desktop: killed
// (a crash, or the restart after an update) and back soon or late, or stopped
// cleanly. No host is ever handed the simulated machine; the event streams say
// the audio system went away and came back; the microphone carries the host's
// tone again on PipeWire; and the hosts' ends leave nothing of ours in the graph.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipewire/autostart_fixture.h"
#include "pipewire/one_shot_runs.h"
#include "pipewire/relay_host.h"
#include "support/background_process.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using testsupport::Json;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Restart {
  const char* name;
  bool killed;  // SIGKILL to the three daemons at once, else each stopped with SIGTERM
  std::chrono::milliseconds down;
};

// Lines read from a host until each of the events named has been seen in this order; what was read.
std::vector<Json> readUntil(testsupport::BackgroundProcess& host, const std::vector<std::string>& events,
                            double seconds) {
  std::vector<Json> lines;
  std::size_t next = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (next < events.size() && Clock::now() < end) {
    const auto line = host.readLine(std::chrono::duration<double>(end - Clock::now()).count());
    if (!line) break;
    lines.push_back(Json::parse(*line, nullptr, false));
    if (lines.back().value("event", "") == events[next]) ++next;
  }
  return lines;
}

bool sawInOrder(const std::vector<Json>& lines, const std::vector<std::string>& events) {
  std::size_t next = 0;
  for (const Json& line : lines) {
    if (next < events.size() && line.value("event", "") == events[next]) ++next;
  }
  return next == events.size();
}

class PipeWireRestarted : public Autostart, public ::testing::WithParamInterface<Restart> {};

TEST_P(PipeWireRestarted, TheHostsComeBackToPipeWireAndTheMicrophoneCarriesTheToneAgain) {
  const Restart& restart = GetParam();
  const auto before = testsupport::graphSets(testsupport::dumpGraph(*pw));
  RelayHost relay(pw->env());
  ASSERT_TRUE(relay.ready());
  testsupport::BackgroundProcess guard(
      TAVRIN_HELPER_BIN, {"guard", "--parent-pid", std::to_string(relay.relay().pid()), "--mic"}, pw->env());
  testsupport::BackgroundProcess watch(
      TAVRIN_HELPER_BIN, {"watch", "--seconds", "120", "--aggregate-uid", testsupport::kMicUID}, pw->env());
  ASSERT_TRUE(sawInOrder(readUntil(guard, {"guarding"}, 20), {"guarding"}));
  ASSERT_TRUE(sawInOrder(readUntil(watch, {"watching"}, 20), {"watching"}));
  ASSERT_TRUE(eventually([&] { return microphoneCarriesTheTone(*pw); }, 20)) << "the microphone never worked";
  ASSERT_EQ(serverState().value("engine", ""), "pipewire");
  auto ours = testsupport::graphSets(testsupport::dumpGraph(*pw)).nodes;
  for (const auto& node : before.nodes) ours.erase(node);
  ASSERT_EQ(ours.count(testsupport::kMicUID), 1U);

  OneShotRuns oneShots(pw->env());
  if (restart.killed) {
    pw->kill();
  } else {
    pw->stop();
  }
  std::this_thread::sleep_for(restart.down);
  const auto restarted = Clock::now();
  pw->start();
  const auto answered = Clock::now();

  EXPECT_TRUE(eventually([&] { return microphoneCarriesTheTone(*pw); }, 30))
      << "the microphone did not come back with the host's tone; " << serverCondition()
      << "; the server's log:\n"
      << logText();
  const double toTone = secondsSince(answered);
  // One more run after the microphone is back, so that a server on the wrong engine is seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  oneShots.stop();
  EXPECT_EQ(serverState().value("engine", ""), "pipewire");
  EXPECT_EQ(oneShots.seen().count("BuiltInSpeakerDevice"), 0U) << "a host was handed the simulated machine";
  EXPECT_TRUE(oneShots.odd().empty()) << oneShots.odd().front();
  const Json listed = ok({"list-devices"});
  for (const auto& uid : kPipeWireDevices) EXPECT_EQ(uidsOf(listed).count(uid), 1U) << listed;

  const auto relayLines = readUntil(relay.relay(), {"microphone_lost", "microphone_restored"}, 10);
  EXPECT_TRUE(sawInOrder(relayLines, {"microphone_lost", "microphone_restored"})) << Json(relayLines).dump();
  const auto guardLines = readUntil(guard, {"aggregate_alive_changed"}, 10);
  EXPECT_TRUE(std::any_of(guardLines.begin(), guardLines.end(),
                          [](const Json& line) {
                            return line.value("event", "") == "aggregate_alive_changed" &&
                                   line.value("alive", true) == false;
                          }))
      << "the guard did not say the microphone's aggregate went: " << Json(guardLines).dump();
  const auto watchLines = readUntil(watch, {"aggregate_alive_changed"}, 10);
  EXPECT_TRUE(sawInOrder(watchLines, {"aggregate_alive_changed"})) << Json(watchLines).dump();

  // The relay's own account: from its first "microphone_lost" to the "microphone_restored" after it.
  std::optional<double> lostAt, restoredAt;
  for (const Json& line : relayLines) {
    const std::string event = line.value("event", "");
    if (event == "microphone_lost" && !lostAt) lostAt = line.value("t_ms", 0.0);
    if (event == "microphone_restored" && lostAt && !restoredAt) restoredAt = line.value("t_ms", 0.0);
  }
  std::cout << "[ figures  ] " << restart.name << ": down " << restart.down.count() << " ms; daemons ready "
            << std::chrono::duration<double>(answered - restarted).count()
            << " s after their start; the microphone carries the tone by " << toTone
            << " s after that; the relay's microphone lost for "
            << (lostAt && restoredAt ? (*restoredAt - *lostAt) / 1000 : -1) << " s; longest list-devices "
            << oneShots.longest() << " s over " << oneShots.runs() << " runs\n";
  RecordProperty("tone_back_after_s", std::to_string(toTone));
  RecordProperty("longest_one_shot_s", std::to_string(oneShots.longest()));

  relay.end();
  EXPECT_TRUE(guard.wait(20).has_value()) << "the guard did not end with its host";
  watch.signal(SIGTERM);
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = testsupport::graphSets(testsupport::dumpGraph(*pw)).nodes;
        return std::none_of(ours.begin(), ours.end(),
                            [&](const std::string& node) { return now.count(node) > 0; });
      },
      10))
      << "our nodes were left in the graph";
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, PipeWireRestarted,
    ::testing::Values(Restart{"KilledBackAfter300ms", true, std::chrono::milliseconds(300)},
                      Restart{"KilledBackAfter3s", true, std::chrono::milliseconds(3000)},
                      Restart{"StoppedBackAfter1s", false, std::chrono::milliseconds(1000)}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pwtest
