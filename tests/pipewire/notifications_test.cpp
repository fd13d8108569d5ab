// Changes made with PipeWire's own tools reach the helper's listeners: watch
// reports devices made and removed with pw-cli and a default changed with
// wpctl, and the aggregate following a rate forced with pw-metadata; a
// listener on a device's mute hears wpctl set-mute.

#include <gtest/gtest.h>

#include <algorithm>

#include "pipewire/pipewire_environment.h"
#include "platform/clock.h"
#include "platform/main_queue.h"
#include "platform/server/server_audio_system.h"
#include "platform/server/server_connection.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using testsupport::Json;

// Lines until one with the event for which matches() holds; null when none came in time.
Json awaitEvent(testsupport::BackgroundProcess& watch, const std::string& event,
                const std::function<bool(const Json&)>& matches, std::vector<Json>& seen) {
  // One deadline covers the whole call, not each line: if unrelated lines take 4 seconds, the next
  // read may wait 6 at most. Lines passed over are consumed, so a later call cannot find them, and
  // expectations must follow the order of the events.
  const auto deadline = platform::wallSeconds() + 10;
  while (platform::wallSeconds() < deadline) {
    const auto line = watch.readLine(deadline - platform::wallSeconds());
    if (!line) break;
    const Json parsed = Json::parse(*line, nullptr, false);
    // Recorded before the test for a match, so a failure message can show the lines that did not
    // fit as well.
    seen.push_back(parsed);
    // The event name is checked first, so matches() may read keys that only this kind of event
    // carries.
    if (parsed.value("event", "") == event && matches(parsed)) return parsed;
  }
  return Json();
}

TEST_F(PipeWireEngineTest, WatchReportsDevicesAndDefaultsChangedWithPipeWiresTools) {
  const Json before = ok({"list-devices"});
  auto watch = testsupport::startHelper(*server, {"watch", "--seconds", "30"});
  std::vector<Json> seen;
  // Changes begin only once watch says it is watching; one made earlier could already be part of
  // its starting state and never be reported.
  const Json watching = awaitEvent(*watch, "watching", [](const Json&) { return true; }, seen);
  ASSERT_FALSE(watching.is_null()) << Json(seen);
  EXPECT_EQ(watching["watched"], (Json{"default_output", "device_list"}));
  const auto count = static_cast<int>(before.size());

  const auto made = pw->tool("pw-cli", {"create-node", "adapter",
                                        "{ factory.name=support.null-audio-sink node.name=watched_sink "
                                        "media.class=Audio/Sink object.linger=true audio.position=[ FL FR ] }"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // Waiting for a count rather than for the next event skips intermediate reports. With 3 devices
  // at the start, this waits for 4 and the removal below for 3.
  EXPECT_FALSE(awaitEvent(*watch, "device_list_changed", [&](const Json& l) { return l["count"] == count + 1; },
                          seen)
                   .is_null())
      << Json(seen);

  // pw-cli destroy is given the global id, which is known only from the graph. The node lingers,
  // so it stays until this explicit removal.
  const Json node = testsupport::dumpGraph(*pw).node("watched_sink");
  ASSERT_FALSE(node.is_null());
  ASSERT_EQ(pw->tool("pw-cli", {"destroy", std::to_string(node["id"].get<std::uint32_t>())}).exitCode, 0);
  EXPECT_FALSE(
      awaitEvent(*watch, "device_list_changed", [&](const Json& l) { return l["count"] == count; }, seen).is_null())
      << Json(seen);

  const Json headphones = testsupport::dumpGraph(*pw).node("headphones");
  ASSERT_EQ(pw->tool("wpctl", {"set-default", std::to_string(headphones["id"].get<std::uint32_t>())}).exitCode, 0);
  const Json changed =
      awaitEvent(*watch, "default_output_changed", [](const Json& l) { return l["uid"] == "headphones"; }, seen);
  ASSERT_FALSE(changed.is_null()) << Json(seen);
  EXPECT_EQ(changed["name"], "Test Headphones");
  for (const Json& d : ok({"list-devices"})) {
    if (d["uid"] == "headphones") {
      // The id in the event must be the one a separate helper run lists, so that a host can look
      // up the device it was told about.
      EXPECT_EQ(changed["deviceID"], d["id"]);
    }
  }
}

// The aggregate is the server's own, yet it runs at the graph's one rate: a
// rate forced with pw-metadata is its rate, and lifting it gives the clock rate back.
TEST_F(PipeWireEngineTest, WatchHearsTheAggregateFollowARateForcedWithPwMetadata) {
  // Started before watch, so that the aggregate is there when watch chooses what to follow; the
  // test above shows the list without it.
  testsupport::startSystem(*server);
  auto watch = testsupport::startHelper(*server, {"watch", "--seconds", "60"});
  std::vector<Json> seen;
  const Json watching = awaitEvent(*watch, "watching", [](const Json&) { return true; }, seen);
  ASSERT_FALSE(watching.is_null()) << Json(seen);
  // A search rather than an exact comparison, since only the rate entry matters here.
  ASSERT_NE(std::find(watching["watched"].begin(), watching["watched"].end(), "aggregate_rate"),
            watching["watched"].end())
      << watching;
  // The order matters: 44100 first moves the rate away from 48000, so that lifting the force with
  // 0 is a change that can be heard.
  for (const auto& [forced, rate] : {std::pair{"44100", 44100}, std::pair{"0", 48000}}) {
    SCOPED_TRACE(std::string("clock.force-rate ") + forced);
    ASSERT_EQ(pw->tool("pw-metadata", {"-n", "settings", "0", "clock.force-rate", forced}).exitCode, 0);
    const auto heard = [&](const Json& line) { return line["rate"] == rate; };
    EXPECT_FALSE(awaitEvent(*watch, "aggregate_rate_changed", heard, seen).is_null()) << Json(seen);
    // Asked through a separate run, so the event and the state the server reports must agree.
    EXPECT_EQ(ok({"status"})["aggregateNominalRate"], rate);
  }
}

// Runs the main queue until done() or a generous deadline.
bool runMainQueueUntil(const std::function<bool()>& done) {
  const double deadline = platform::wallSeconds() + 10;
  while (!done() && platform::wallSeconds() < deadline) {
    // Short slices of 0.05 s let callbacks queued on the main queue run and done() be tested again
    // between them. The last call to done() counts a change that arrived in the final slice.
    platform::MainQueue::main().runUntil(platform::wallSeconds() + 0.05);
  }
  return done();
}

TEST_F(PipeWireEngineTest, AMuteChangedWithWpctlReachesTheDevicesListeners) {
  // Listeners are added in this process, over a connection of its own to the fixture's server. The
  // system is built on the connection and declared after it, so it is destroyed first.
  platform::ServerConnection connection({{server->socketPath(), std::nullopt, std::nullopt}, TAVRIN_SERVER_BIN});
  platform::ServerAudioSystem system(connection);
  hal::AudioObjectID device = 0;
  for (const Json& d : ok({"list-devices"})) {
    if (d["uid"] == "speakers") device = d["id"];
  }
  ASSERT_NE(device, 0U);
  // The elements the device has its controls on, as get-mute reports them.
  const Json controls = ok({"get-mute", "--uid", "speakers"});
  ASSERT_FALSE(controls["mute"].empty() || controls["volume"].empty()) << controls;
  // Taken from the report instead of assumed, because a control may sit on the main element or on
  // separate channels, and a listener is registered for one element.
  const std::uint32_t muteElement = controls["mute"][0]["element"];
  const std::uint32_t volumeElement = controls["volume"][0]["element"];
  int mutes = 0, volumes = 0;
  ASSERT_EQ(system.addPropertyListener(device, {hal::kAudioDevicePropertyMute, hal::kAudioObjectPropertyScopeOutput, muteElement},
                                       [&] { ++mutes; }),
            0);
  ASSERT_EQ(system.addPropertyListener(
                device, {hal::kAudioDevicePropertyVolumeScalar, hal::kAudioObjectPropertyScopeOutput, volumeElement},
                [&] { ++volumes; }),
            0);
  // wpctl takes PipeWire's global id, which is not the same thing as the device id the listeners
  // were registered with.
  const std::string node = std::to_string(testsupport::dumpGraph(*pw).node("speakers")["id"].get<std::uint32_t>());

  ASSERT_EQ(pw->tool("wpctl", {"set-mute", node, "1"}).exitCode, 0);
  // More than zero, not exactly one: a single change may be notified more than once.
  EXPECT_TRUE(runMainQueueUntil([&] { return mutes > 0; }));
  std::uint32_t on = 0;
  // Goes in as the room available in on and is passed by pointer so that the call can write back
  // the size.
  std::uint32_t size = sizeof on;
  EXPECT_EQ(system.getPropertyData(device, {hal::kAudioDevicePropertyMute, hal::kAudioObjectPropertyScopeOutput, muteElement},
                                   0, nullptr, &size, &on),
            0);
  EXPECT_EQ(on, 1U) << "the listener sees the new value";

  ASSERT_EQ(pw->tool("wpctl", {"set-volume", node, "0.5"}).exitCode, 0);
  EXPECT_TRUE(runMainQueueUntil([&] { return volumes > 0; }));
}

}  // namespace
}  // namespace pwtest
