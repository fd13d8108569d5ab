// The relay's microphone on the PipeWire engine, as a meeting application
// meets it: pw-record picks "Tavrin Microphone" by its UID and hears what the
// host writes, and the relay's end leaves the graph as it found it.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pipewire/pipewire_environment.h"
#include "pipewire/relay_host.h"
#include "support/background_process.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using testsupport::Json;

constexpr double kHz = RelayHost::kHz;

struct RelayEnd {
  const char* name;
  bool bySignal;  // SIGTERM, else the end of its input
  const char* reason;
};

class RelayMicrophone : public PipeWireEngineTest, public ::testing::WithParamInterface<RelayEnd> {};

TEST_P(RelayMicrophone, ARecorderHearsWhatTheHostWritesAndTheEndLeavesTheGraphAsItWas) {
  const auto before = testsupport::graphSets(testsupport::dumpGraph(*pw));
  testsupport::BackgroundProcess relay(TAVRIN_HELPER_BIN, {"relay", "--mic"}, server->env());
  ASSERT_TRUE(readyRelay(relay));
  // The host writes at real time while a recorder listens.
  TonePacer host(relay, kHz);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto heard = testsupport::analyseTone(testsupport::recordSource(*pw, testsupport::kMicUID, 1));
  host.stop();
  EXPECT_NEAR(heard.frequency, kHz, kHz * 0.02) << "not the host's tone (440 Hz is the test source)";
  EXPECT_NEAR(heard.rms, 0.5 / std::sqrt(2.0), 0.05) << "the mixdown keeps the host's level";

  bool listened = false;
  std::string last;
  if (GetParam().bySignal) {
    relay.signal(SIGTERM);
  } else {
    relay.closeInput();
  }
  while (const auto line = relay.readLine(20)) {
    if (line->find("\"listening_changed\",\"listening\":true") != std::string::npos) listened = true;
    last = *line;
  }
  EXPECT_TRUE(listened) << "no listening_changed when the recorder attached";
  EXPECT_NE(last.find("\"stopped\""), std::string::npos) << last;
  EXPECT_NE(last.find(std::string("\"reason\":\"") + GetParam().reason + "\""), std::string::npos) << last;
  EXPECT_TRUE(eventually([&] { return testsupport::graphSets(testsupport::dumpGraph(*pw)) == before; }))
      << "the relay's nodes or links were left";
}

// A change to the relay's world, staged with PipeWire's tools or another
// helper run, and the lines the relay must write about it.
struct RelayChange {
  const char* name;
  std::function<void(const testsupport::PrivatePipeWire&, const testsupport::TestServer&)> stage;
  // Each must be matched by one line carrying all of its fields.
  std::vector<Json> expected;
  bool remade;  // the pair is gone and the relay makes it again
};

class RelayFollows : public PipeWireEngineTest, public ::testing::WithParamInterface<RelayChange> {};

bool carries(const Json& line, const Json& fields) {
  return std::all_of(fields.items().begin(), fields.items().end(),
                     [&](const auto& field) { return line.value(field.key(), Json()) == field.value(); });
}

// The relay says what changed, and the microphone goes on carrying the host
// (without being lost and remade on the way unless it was removed: a
// recorder picking it by name in between would fall back to another source);
// its end still leaves the graph as it found it.
TEST_P(RelayFollows, TheChangeIsToldAndTheMicrophoneGoesOn) {
  const RelayChange& change = GetParam();
  const auto before = testsupport::graphSets(testsupport::dumpGraph(*pw));
  testsupport::BackgroundProcess relay(TAVRIN_HELPER_BIN, {"relay", "--mic"}, server->env());
  ASSERT_TRUE(readyRelay(relay));
  TonePacer host(relay, kHz);

  change.stage(*pw, *server);
  std::vector<Json> missing = change.expected;
  bool lost = false;
  while (!missing.empty()) {
    const auto line = relay.readLine(10);
    if (!line) break;
    const Json event = Json::parse(*line, nullptr, false);
    lost = lost || event.value("event", "") == "microphone_lost";
    std::erase_if(missing, [&](const Json& fields) { return carries(event, fields); });
  }
  EXPECT_TRUE(missing.empty()) << "never written: " << Json(missing).dump();

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto heard = testsupport::analyseTone(testsupport::recordSource(*pw, testsupport::kMicUID, 1));
  host.stop();
  EXPECT_NEAR(heard.frequency, kHz, kHz * 0.02) << "the microphone fell silent after the change";
  EXPECT_NEAR(heard.rms, 0.5 / std::sqrt(2.0), 0.05);
  relay.signal(SIGTERM);
  while (const auto line = relay.readLine(20))
    lost = lost || line->find("\"microphone_lost\"") != std::string::npos;
  EXPECT_EQ(lost, change.remade) << "lost and remade";
  ASSERT_TRUE(relay.wait(20)) << "the relay did not end";
  EXPECT_TRUE(eventually([&] { return testsupport::graphSets(testsupport::dumpGraph(*pw)) == before; }))
      << "the relay's nodes or links were left";
}

std::string nodeIdOf(const testsupport::PrivatePipeWire& pw, const std::string& name) {
  return std::to_string(testsupport::dumpGraph(pw).node(name).value("id", 0));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RelayFollows,
    ::testing::Values(RelayChange{"DefaultSinkByWpctl",
                                  [](const auto& daemon, const auto&) {
                                    daemon.tool("wpctl", {"set-default", nodeIdOf(daemon, "headphones")});
                                  },
                                  {Json{{"event", "default_output_changed"}, {"uid", "headphones"}},
                                   Json{{"event", "engine_config_change"}, {"engine_out_rate", 48000}}},
                                  false},
                      RelayChange{"DefaultSinkByAnotherHelper",
                                  [](const auto&, const auto& server) {
                                    testsupport::runOk(server, {"set-default-output", "--uid", "headphones"});
                                  },
                                  {Json{{"event", "default_output_changed"}, {"uid", "headphones"}},
                                   Json{{"event", "engine_config_change"}, {"engine_out_rate", 48000}}},
                                  false},
                      // The graph's rate is every device's: the engine reopens at the new one.
                      RelayChange{
                          "GraphRateByPwMetadata",
                          [](const auto& daemon, const auto&) {
                            daemon.tool("pw-metadata", {"-n", "settings", "0", "clock.force-rate", "44100"});
                          },
                          {Json{{"event", "engine_config_change"}, {"engine_out_rate", 44100}}},
                          false},
                      RelayChange{"MicrophoneStoppedByAnotherHelper",
                                  [](const auto&, const auto& server) {
                                    EXPECT_EQ(server.helper({"stop", "--mic"}).exitCode, 0);
                                  },
                                  {Json{{"event", "aggregate_alive_changed"}, {"alive", false}},
                                   Json{{"event", "microphone_restored"}}},
                                  true}),
    [](const auto& instance) { return std::string(instance.param.name); });

INSTANTIATE_TEST_SUITE_P(Ends, RelayMicrophone,
                         ::testing::Values(RelayEnd{"EndOfInput", false, "eof"},
                                           RelayEnd{"Sigterm", true, "sigterm"}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace pwtest
