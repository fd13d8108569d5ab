#pragma once
// One private audio system for the whole test binary, reached in-process
// (the platform client finds it through TAVRIN_AUDIO_SERVER_SOCKET, set before
// the first platform call), and what the engine tests play and measure:
// a sine source, a recorder of a device, and a tone meter.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "hal/audio_codes.h"
#include "platform/audio_engine.h"
#include "platform/audio_system.h"
#include "platform/clock.h"
#include "platform/main_queue.h"
#include "platform/server/server_stream.h"
#include "support/server_fixture.h"

namespace engine_test {

inline testsupport::TestServer& testServer() {
  static testsupport::TestServer server;
  static const bool pointed = [] {
    ::setenv("TAVRIN_AUDIO_SERVER_SOCKET", server.socketPath().c_str(), 1);
    return true;
  }();
  (void)pointed;
  return server;
}

// A new output device with a UID no other test uses; answers its ID.
inline hal::AudioObjectID addDevice(double rate, std::uint32_t channels) {
  static int made = 0;
  const std::string uid = "EngineTestDevice" + std::to_string(++made);
  const auto answer = testServer().ctl({"add-device", "--uid", uid, "--out", std::to_string(channels),
                                       "--rate", std::to_string(static_cast<long>(rate))});
  return answer["deviceID"].get<hal::AudioObjectID>();
}

inline void makeDefault(hal::AudioObjectID device) {
  testServer().ctl({"set-default", "--output-id", std::to_string(device)});
}

inline hal::AudioObjectID defaultOutput() {
  return testServer().state()["defaultOutput"].get<hal::AudioObjectID>();
}

inline double deviceRate(hal::AudioObjectID device) {
  const auto state = testServer().state();
  for (const auto& d : state["devices"]) {
    if (d["id"] == device) return d["rate"].get<double>();
  }
  return 0;
}

// The process object the audio system has for this process (0: none).
inline hal::AudioObjectID ownProcessObject() {
  const auto pid = static_cast<std::int32_t>(::getpid());
  hal::AudioObjectID process = 0;
  std::uint32_t size = sizeof process;
  platform::getPropertyData(
      hal::kAudioObjectSystemObject,
      {hal::kAudioHardwarePropertyTranslatePIDToProcessObject, hal::kAudioObjectPropertyScopeGlobal, 0},
      sizeof pid, &pid, &size, &process);
  return process;
}

// Whether this process plays: its process object outlives its streams, and
// says so through 'piro'.
inline bool ownProcessPlays() {
  const hal::AudioObjectID process = ownProcessObject();
  if (process == 0) return false;
  std::uint32_t playing = 0;
  std::uint32_t size = sizeof playing;
  platform::getPropertyData(
      process, {hal::kAudioProcessPropertyIsRunningOutput, hal::kAudioObjectPropertyScopeGlobal, 0}, 0,
      nullptr, &size, &playing);
  return playing != 0;
}

// Runs the main queue until done() or the deadline; answers done().
inline bool runMainQueueUntil(const std::function<bool()>& done, double seconds = 10) {
  const double deadline = platform::wallSeconds() + seconds;
  while (!done() && platform::wallSeconds() < deadline) {
    platform::MainQueue::main().runUntil(platform::wallSeconds() + 0.02);
  }
  return done();
}

// A sine at the source rate, in phase with the sample time it is given.
struct Sine {
  double rate = 24000;
  double frequency = 1000;
  double amplitude = 0.5;
  std::atomic<std::uint64_t> calls{0};
};

inline platform::RenderBlock sineSource(const std::shared_ptr<Sine>& sine) {
  return [sine](bool* /*isSilence*/, std::uint64_t sampleTime, std::uint32_t frames,
                platform::AudioBufferList& output) {
    auto* out = static_cast<float*>(output.buffers[0].data);
    const double step = 2 * std::numbers::pi * sine->frequency / sine->rate;
    for (std::uint32_t i = 0; i < frames; ++i) {
      out[i] = static_cast<float>(sine->amplitude * std::sin(step * static_cast<double>(sampleTime + i)));
    }
    sine->calls.fetch_add(1, std::memory_order_relaxed);
    return hal::OSStatus{0};
  };
}

// Records what a device plays, from construction until `periods` device
// periods have arrived (or the stream ends).
class Recording {
 public:
  Recording(hal::AudioObjectID device, int periods) {
    hal::OSStatus status = 0;
    stream_ = platform::ServerStream::open(audio_server::StreamKind::record, device, &status);
    if (!stream_) {
      ADD_FAILURE() << "cannot record device " << device << ": " << status;
      return;
    }
    channels_ = stream_->format().channels;
    rate_ = stream_->format().sampleRate;
    thread_ = std::thread([this, periods] {
      for (int i = 0; i < periods; ++i) {
        auto frame = stream_->nextAudio();
        if (!frame) break;
        samples_.insert(samples_.end(), frame->samples.begin(), frame->samples.end());
      }
    });
  }
  ~Recording() { wait(); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint32_t channels() const { return channels_; }
  double rate() const { return rate_; }
  // One channel's samples (after wait()).
  std::vector<float> channel(std::uint32_t c) const {
    std::vector<float> out;
    for (std::size_t i = c; i < samples_.size(); i += channels_) out.push_back(samples_[i]);
    return out;
  }

 private:
  std::unique_ptr<platform::ServerStream> stream_;
  std::uint32_t channels_ = 0;
  double rate_ = 0;
  std::vector<float> samples_;
  std::thread thread_;
};

struct ToneReading {
  double amplitude = 0;  // of the tone at the frequency asked about
  double purity = 0;     // the tone's share of the window's energy
};

// Goertzel over 100 ms windows (a whole number of 1 kHz cycles at any rate
// that is a multiple of 10 Hz), from 20 ms after the sound starts. A loaded
// machine may leave a gap in one window, so the cleanest window answers.
inline ToneReading readTone(const std::vector<float>& x, double rate, double frequency) {
  std::size_t onset = 0;
  while (onset < x.size() && std::fabs(x[onset]) < 0.05F) ++onset;
  const auto window = static_cast<std::size_t>(rate / 10);
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  ToneReading best;
  for (std::size_t start = onset + static_cast<std::size_t>(rate / 50); start + window <= x.size();
       start += window) {
    double s1 = 0;
    double s2 = 0;
    double energy = 0;
    for (std::size_t i = start; i < start + window; ++i) {
      const double v = x[i];
      const double s0 = v + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
      energy += v * v;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(window);
    const double meanSquare = energy / static_cast<double>(window);
    const double purity = meanSquare > 0 ? (amplitude * amplitude / 2) / meanSquare : 0;
    if (purity > best.purity) best = {amplitude, purity};
  }
  return best;
}

}  // namespace engine_test
