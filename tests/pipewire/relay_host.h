#pragma once
// A host of the relay's microphone: `relay --mic` on the test's server, fed a
// half-scale 1 kHz tone at 24 kHz in real time from a thread of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <thread>

#include "support/background_process.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"
#include "support/server_fixture.h"

namespace pwtest {

inline constexpr int kRelayRate = 24000;

// 100 ms of the tone as PCM16, continuing from frame `from`.
inline std::string toneBlock(std::uint64_t from, double hz) {
  std::string bytes;
  for (std::uint64_t i = from; i < from + kRelayRate / 10; ++i) {
    const double value = 0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRelayRate);
    const auto sample = static_cast<std::int16_t>(std::lround(value * 32767));
    bytes.push_back(static_cast<char>(sample & 0xff));
    bytes.push_back(static_cast<char>((sample >> 8) & 0xff));
  }
  return bytes;
}

// Writes the tone to the relay at real time until stopped.
class TonePacer {
 public:
  TonePacer(testsupport::BackgroundProcess& relay, double hz)
      : thread_([this, &relay, hz] {
          for (std::uint64_t frame = 0; writing_; frame += kRelayRate / 10) {
            relay.writeInput(toneBlock(frame, hz));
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

// The relay's "ready" line, read.
inline ::testing::AssertionResult readyRelay(testsupport::BackgroundProcess& relay) {
  const auto ready = relay.readLine(20);
  if (ready && ready->find("\"ready\"") != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no ready line: " << ready.value_or("none");
}

class RelayHost {
 public:
  static constexpr double kHz = 1000;
  static constexpr double kRms = 0.5 / std::numbers::sqrt2;  // the tone's level, kept by the mixdown

  explicit RelayHost(const testsupport::TestServer& server) : RelayHost(server.env()) {}
  // With the environment given (no socket named: the helper autostarts its server).
  explicit RelayHost(const std::map<std::string, std::optional<std::string>>& env)
      : relay_(TAVRIN_HELPER_BIN, {"relay", "--mic"}, env), ready_(readyRelay(relay_)) {
    if (ready_) pacer_ = std::make_unique<TonePacer>(relay_, kHz);
  }
  ::testing::AssertionResult ready() const { return ready_; }
  void stopWriting() {
    if (pacer_) pacer_->stop();
  }
  // The end of its input, and of the relay.
  void end() {
    stopWriting();
    relay_.closeInput();
    EXPECT_TRUE(relay_.wait(20).has_value()) << "the relay did not end";
  }
  testsupport::BackgroundProcess& relay() { return relay_; }

 private:
  testsupport::BackgroundProcess relay_;
  ::testing::AssertionResult ready_;
  std::unique_ptr<TonePacer> pacer_;
};

// The relay's microphone is in the graph and carries the host's tone at its level.
inline bool microphoneCarriesTheTone(const testsupport::PrivatePipeWire& pw) {
  if (testsupport::dumpGraph(pw).node(testsupport::kMicUID).is_null()) return false;
  const auto heard = testsupport::analyseTone(testsupport::recordSource(pw, testsupport::kMicUID, 0.5));
  return std::abs(heard.frequency - RelayHost::kHz) < RelayHost::kHz * 0.02 &&
         std::abs(heard.rms - RelayHost::kRms) < 0.05;
}

}  // namespace pwtest
