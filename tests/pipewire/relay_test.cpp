// The relay's microphone on the PipeWire engine, as a meeting application
// meets it: pw-record picks "Tavrin Microphone" by its UID and hears what the
// host writes, and the relay's end leaves the graph as it found it.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>

#include "pipewire/pipewire_environment.h"
#include "support/background_process.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

constexpr int kRate = 24000;
constexpr double kHz = 1000;

// 100 ms of a half-scale tone as PCM16, continuing from frame `from`.
std::string toneBlock(std::uint64_t from) {
  std::string bytes;
  for (std::uint64_t i = from; i < from + kRate / 10; ++i) {
    const double value = 0.5 * std::sin(2 * std::numbers::pi * kHz * static_cast<double>(i) / kRate);
    const auto sample = static_cast<std::int16_t>(std::lround(value * 32767));
    bytes.push_back(static_cast<char>(sample & 0xff));
    bytes.push_back(static_cast<char>((sample >> 8) & 0xff));
  }
  return bytes;
}

// A host writing the tone to the relay at real time, from its own thread, until stopped.
class TonePacer {
 public:
  explicit TonePacer(testsupport::BackgroundProcess& relay)
      : thread_([this, &relay] {
          for (std::uint64_t frame = 0; writing_; frame += kRate / 10) {
            relay.writeInput(toneBlock(frame));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~TonePacer() { stop(); }
  TonePacer(const TonePacer&) = delete;
  TonePacer& operator=(const TonePacer&) = delete;
  void stop() {
    writing_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> writing_ = true;
  std::thread thread_;
};

// A relay on the test's server, its "ready" line read.
::testing::AssertionResult readyRelay(testsupport::BackgroundProcess& relay) {
  const auto ready = relay.readLine(20);
  if (ready && ready->find("\"ready\"") != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no ready line: " << ready.value_or("none");
}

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
  TonePacer host(relay);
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

// A default sink changed by the desktop's own tool: the relay says so, its
// engine moves to the new sink, and the microphone goes on carrying the host
// without being lost and remade on the way (a recorder picking it by name in
// between would fall back to another source).
TEST_F(PipeWireEngineTest, ARelayFollowsADefaultSinkChangedByTheDesktopAndTheMicrophoneGoesOn) {
  testsupport::BackgroundProcess relay(TAVRIN_HELPER_BIN, {"relay", "--mic"}, server->env());
  ASSERT_TRUE(readyRelay(relay));
  TonePacer host(relay);

  const auto headphones = testsupport::dumpGraph(*pw).node("headphones");
  pw->tool("wpctl", {"set-default", std::to_string(headphones.value("id", 0))});
  // In either order: the engine and the system each tell of the change.
  bool outputChanged = false, engineChanged = false, lost = false;
  while (!outputChanged || !engineChanged) {
    const auto line = relay.readLine(10);
    if (!line) break;
    lost = lost || line->find("\"microphone_lost\"") != std::string::npos;
    outputChanged = outputChanged || line->find("\"default_output_changed\"") != std::string::npos;
    engineChanged = engineChanged || line->find("\"engine_config_change\"") != std::string::npos ||
                    line->find("\"engine_restarted\"") != std::string::npos;
  }
  EXPECT_TRUE(outputChanged) << "no default_output_changed";
  EXPECT_TRUE(engineChanged) << "no engine_config_change";

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto heard = testsupport::analyseTone(testsupport::recordSource(*pw, testsupport::kMicUID, 1));
  host.stop();
  EXPECT_NEAR(heard.frequency, kHz, kHz * 0.02) << "the microphone fell silent after the change";
  EXPECT_NEAR(heard.rms, 0.5 / std::sqrt(2.0), 0.05);
  relay.signal(SIGTERM);
  while (const auto line = relay.readLine(20))
    lost = lost || line->find("\"microphone_lost\"") != std::string::npos;
  EXPECT_FALSE(lost) << "the microphone was lost on the way";
  EXPECT_TRUE(relay.wait(20)) << "the relay did not end";
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayMicrophone,
                         ::testing::Values(RelayEnd{"EndOfInput", false, "eof"},
                                           RelayEnd{"Sigterm", true, "sigterm"}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace pwtest
