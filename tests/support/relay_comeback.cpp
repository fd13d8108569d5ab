/*
 * Gathers the relay's JSON events in two passes, one up to the restored event and one for
 * stragglers after it, and checks the alive events collected. Both passes append to the same
 * RelayComeback, so the order of events holds across them.
 */
#include "support/relay_comeback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace testsupport {

namespace {

using nlohmann::json;

// Reads for `seconds`, or until "microphone_restored" when `untilRestored`.
void follow(BackgroundProcess& relay, double seconds, bool untilRestored, RelayComeback& comeback) {
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
       std::chrono::steady_clock::now() < end;) {
    const auto line = relay.readLine(0.2);
    // No line is not the end: the loop reads on until its time is up.
    if (!line) continue;
    const json parsed = json::parse(*line, nullptr, false);
    const std::string event = parsed.value("event", "");
    if (event == "aggregate_alive_changed") comeback.alive.push_back(parsed);
    if (event == "microphone_restored") {
      // In the second pass a repeated event replaces the one stored before.
      comeback.restored = parsed;
      if (untilRestored) return;
    }
  }
}

}  // namespace

RelayComeback followComeback(BackgroundProcess& relay, double seconds, double after) {
  RelayComeback comeback;
  follow(relay, seconds, true, comeback);
  // Skipped when the first pass ran out of time, so a relay that never recovers does not cost the
  // extra `after` seconds.
  if (!comeback.restored.is_null()) follow(relay, after, false, comeback);
  return comeback;
}

void expectToldDeadAtMostOnceThenAlive(const RelayComeback& comeback) {
  // Whole objects are compared, so an event carrying further keys would count as neither dead nor
  // alive. With these two, [dead, alive] passes, while [alive, dead] and [dead, alive, dead,
  // alive] fail.
  const json dead{{"event", "aggregate_alive_changed"}, {"alive", false}};
  const json alive{{"event", "aggregate_alive_changed"}, {"alive", true}};
  EXPECT_LE(std::count(comeback.alive.begin(), comeback.alive.end(), dead), 1) << json(comeback.alive).dump();
  // ASSERT returns here, because back() on an empty vector is undefined.
  ASSERT_FALSE(comeback.alive.empty()) << "nothing told about the aggregate";
  EXPECT_EQ(comeback.alive.back(), alive) << json(comeback.alive).dump();
}

}  // namespace testsupport
