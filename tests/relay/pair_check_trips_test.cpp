// The relay checks its microphone pair every second for as long as it runs:
// a check must cost the server the same few requests whatever the number of
// devices and taps, as a listing does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "app/options.h"
#include "coreaudio/lookup.h"
#include "platform/audio_system.h"
#include "platform/server/server_audio_system.h"
#include "platform/server/server_connection.h"
#include "relay/microphone_pair.h"
#include "support/server_fixture.h"

namespace {

using nlohmann::json;
using testsupport::TestServer;

TEST(PairCheckTrips, TheSameForAFewDevicesAndTapsAsForMany) {
  const TestServer server(json{{"processes", json::array({{{"pid", ::getpid()}, {"running", true}}})}});
  // Installed once for this process and never destroyed, as the helper's own is: nothing calls it
  // after the test, and no other static's end depends on it.
  static auto* connection =
      new platform::ServerConnection({{server.socketPath(), std::nullopt, std::nullopt}, TAVRIN_SERVER_BIN});
  static auto* system = new platform::ServerAudioSystem(*connection);
  platform::installAudioSystem(*system);

  tavrin::Options options;
  const auto uuid = hal::Uuid::parse(options.tapUUID);
  ASSERT_TRUE(uuid);
  const auto self = tavrin::processObject(::getpid());
  ASSERT_NE(self, hal::kAudioObjectUnknown);
  const auto pair = tavrin::makeMicrophonePair(options, *uuid, self, hal::TapMuteBehavior::muted);

  const auto check = [&] {
    const std::uint64_t before = server.requestsAnswered();
    const auto found = tavrin::checkMicrophonePair(options, *uuid, hal::TapMuteBehavior::muted);
    EXPECT_EQ(found.state, tavrin::PairState::intact);
    EXPECT_EQ(found.tap, pair.tap);
    EXPECT_EQ(found.aggregate, pair.aggregate);
    return server.requestsAnswered() - before - 1;
  };
  const std::uint64_t few = check();
  for (int i = 0; i < 20; ++i) {
    server.ctl({"add-device", "--uid", "extra-" + std::to_string(i), "--out", "2"});
    server.ctl({"add-tap", "--uuid",
                "0000000" + std::to_string(i % 10) + "-0000-4000-8000-00000000000" + std::to_string(i / 10)});
  }
  const std::uint64_t many = check();
  EXPECT_EQ(few, many);
  EXPECT_LE(many, 4U) << "the process, the lists, every entry's reads, the tap's description";
}

}  // namespace
