#pragma once
// The relay run as a host runs it: the helper with pipes, a recording app on
// the microphone (`tavrin-audio-server record --out`), and the PCM the host writes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/audio_state.h"
#include "support/background_process.h"
#include "support/helper_runs.h"
#include "support/identities.h"
#include "support/server_fixture.h"
#include "support/wav_file.h"

namespace relaytest {

using Json = nlohmann::json;
using testsupport::BackgroundProcess;
using testsupport::kMicTap;
using testsupport::kMicUID;
using testsupport::nextEvent;
using testsupport::nextLine;
using testsupport::TestServer;

inline const std::string kSpeakers = "BuiltInSpeakerDevice";
inline constexpr double kRelayRate = 24000;

// The first "stats" line written from now on: the ones already waiting are passed over.
inline Json freshStats(BackgroundProcess& process) {
  while (process.readLine(0.02)) {
  }
  return nextEvent(process, "stats", 5);
}

inline std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The statistics dictionary's keys, sorted as the lines are.
inline const std::vector<std::string> kStatsKeys{
    "dry",       "dry_frames", "drift_drops", "drops",       "engine_running",
    "frames_in", "frames_out", "lock_miss",   "ring_frames", "ring_max"};

// Every decoded sample went out, or was dropped on the way.
inline void expectAllAccountedFor(const Json& counters) {
  EXPECT_EQ(counters.at("frames_in").get<std::int64_t>(), counters.at("frames_out").get<std::int64_t>() +
                                                              counters.at("drops").get<std::int64_t>() +
                                                              counters.at("drift_drops").get<std::int64_t>())
      << counters.dump();
}

// PCM16 little-endian bytes of samples in -1..1.
inline std::string pcm16(const std::vector<float>& samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (float s : samples) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    const auto u = static_cast<std::uint16_t>(v);
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

inline std::vector<float> tone(double hz, double seconds, double amplitude = 0.5, double rate = kRelayRate) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

// Speech-like: noise band-limited to roughly 300..3000 Hz under a 4 Hz syllable envelope.
inline std::vector<float> speechLikeNoise(double seconds, std::uint32_t seed = 7, double rate = kRelayRate) {
  std::mt19937 random(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  const std::size_t n = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(n);
  // One-pole high-pass at 300 Hz, then a two-pole low-pass at 3 kHz.
  const double hp = std::exp(-2 * std::numbers::pi * 300 / rate);
  const double lp = std::exp(-2 * std::numbers::pi * 3000 / rate);
  double prevIn = 0, hpOut = 0, lp1 = 0, lp2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = white(random);
    hpOut = hp * (hpOut + x - prevIn);
    prevIn = x;
    lp1 = (1 - lp) * hpOut + lp * lp1;
    lp2 = (1 - lp) * lp1 + lp * lp2;
    const double t = static_cast<double>(i) / rate;
    const double syllable = 0.2 + 0.8 * std::pow(std::sin(std::numbers::pi * 4 * t), 2);
    out[i] = static_cast<float>(std::clamp(0.5 * syllable * lp2, -1.0, 1.0));
  }
  return out;
}

inline double rms(const std::vector<float>& s, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  to = std::min(to, s.size());
  if (from >= to) return 0;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * static_cast<double>(s[i]);
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Frequency from the median spacing of rising zero crossings between from and
// to: a dropout the audio system makes under load breaks a few periods, not the pitch.
inline double zeroCrossingHz(const std::vector<float>& s, double rate, std::size_t from, std::size_t to) {
  std::vector<double> periods;
  std::size_t last = 0;
  for (std::size_t i = from + 1; i < std::min(to, s.size()); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      // Interpolated crossing, so that periods are not whole samples.
      const double at = static_cast<double>(i - 1) + static_cast<double>(s[i - 1] / (s[i - 1] - s[i]));
      if (last != 0) periods.push_back(at - static_cast<double>(last) / 1024.0);
      last = static_cast<std::size_t>(at * 1024.0);
    }
  }
  if (periods.size() < 2) return 0;
  std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2),
                   periods.end());
  return rate / periods[periods.size() / 2];
}

// Power-weighted mean frequency of s[from, from+n) (plain DFT; n is small).
inline double spectralCentroidHz(const std::vector<float>& s, double rate, std::size_t from, std::size_t n) {
  double weighted = 0, total = 0;
  for (std::size_t k = 1; k < n / 2; ++k) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double w =
          0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
      const double a = 2 * std::numbers::pi * static_cast<double>(k * i) / static_cast<double>(n);
      re += w * static_cast<double>(s[from + i]) * std::cos(a);
      im -= w * static_cast<double>(s[from + i]) * std::sin(a);
    }
    const double power = re * re + im * im;
    weighted += power * static_cast<double>(k) * rate / static_cast<double>(n);
    total += power;
  }
  return total > 0 ? weighted / total : 0;
}

// Channel 0 of a recording.
inline std::vector<float> firstChannel(const testsupport::WavFile& wav) {
  std::vector<float> out;
  if (wav.channels == 0) return out;
  for (std::size_t i = 0; i < wav.samples.size(); i += wav.channels) out.push_back(wav.samples[i]);
  return out;
}

// Index of the first sample whose magnitude passes the threshold, or size().
inline std::size_t firstLoud(const std::vector<float>& s, float threshold = 0.05f) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > threshold) return i;
  }
  return s.size();
}

// A recording app on a device, writing a WAV file; stop() ends it as a user would.
class Recorder {
 public:
  Recorder(const TestServer& sim, const std::string& uid, const std::string& name)
      : path_(sim.directory() + "/" + name + ".wav"),
        process_(std::make_unique<BackgroundProcess>(
            TAVRIN_SERVER_BIN,
            std::vector<std::string>{"record", "--uid", uid, "--out", path_, "--socket", sim.socketPath()})) {
    // Recording has begun once the device runs (a loaded machine may take a while to start it).
    for (int i = 0; i < 500; ++i) {
      const auto devices = testsupport::devicesIn(sim.state(), uid);
      if (!devices.empty() && devices.front().value("running", false)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  testsupport::WavFile stop() {
    process_->signal(SIGINT);
    const auto end = process_->wait(10);
    EXPECT_TRUE(end && end->exitCode == 0) << (end ? end->err : "still running");
    return testsupport::readWav(path_);
  }

 private:
  std::string path_;
  std::unique_ptr<BackgroundProcess> process_;
};

class RelayProcess : public ::testing::Test {
 protected:
  // The relay started and its "ready" line read.
  std::unique_ptr<BackgroundProcess> startRelay(const std::vector<std::string>& extra = {},
                                                Json* ready = nullptr) {
    std::vector<std::string> args{"relay", "--mic", "--pre-silence-ms", "50"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto relay = std::make_unique<BackgroundProcess>(TAVRIN_HELPER_BIN, args, sim.env());
    const Json line = nextLine(*relay);
    EXPECT_EQ(line.value("event", ""), "ready") << line.dump();
    if (ready) *ready = line;
    return relay;
  }

  // The last line ("stopped"), exit status 0 and nothing after it.
  Json stopped(BackgroundProcess& relay, std::vector<Json>* before = nullptr) {
    const Json line = nextEvent(relay, "stopped", 10, before);
    const auto end = relay.wait(10);
    EXPECT_TRUE(end);
    if (end) {
      EXPECT_EQ(end->exitCode, 0) << end->err;
      EXPECT_EQ(end->out, "") << "lines after \"stopped\"";
    }
    return line;
  }

  // Writes the samples in chunks of about chunkSeconds, paced at about real time.
  static void writePaced(BackgroundProcess& relay, const std::vector<float>& samples,
                         double chunkSeconds = 0.05) {
    const std::string bytes = pcm16(samples);
    const std::size_t chunk = static_cast<std::size_t>(chunkSeconds * kRelayRate) * 2;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      relay.writeInput(std::string_view(bytes).substr(at, chunk));
      const double written = static_cast<double>(at + chunk) / 2 / kRelayRate;
      std::this_thread::sleep_until(start + std::chrono::duration<double>(written * 0.9));
    }
  }

  std::vector<Json> devices(const std::string& uid) const {
    std::vector<Json> found;
    const Json state = sim.state();
    for (const Json& d : state.at("devices")) {
      if (d.at("uid") == uid) found.push_back(d);
    }
    return found;
  }
  std::vector<Json> taps(const std::string& uuid) const {
    std::vector<Json> found;
    const Json state = sim.state();
    for (const Json& t : state.at("taps")) {
      if (t.at("uid") == uuid) found.push_back(t);
    }
    return found;
  }
  std::optional<std::uint32_t> processObjectOf(pid_t pid) const {
    const Json state = sim.state();
    for (const Json& p : state.at("processes")) {
      if (p.at("pid") == pid) return p.at("id").get<std::uint32_t>();
    }
    return std::nullopt;
  }

  TestServer sim;
};

}  // namespace relaytest
