// A tap recorded through an aggregate whose nominal rate is not the output
// device's: the tone keeps its pitch and runs without gaps, also across a
// change of the output device's rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "default_machine.h"
#include "server/engines/sim/audio_router.h"

namespace {

using namespace simtest;
using audio_server::StreamKind;

constexpr double kTone = 1000;
constexpr float kAmplitude = 0.5F;

// Frequency from the positive-going zero crossings, interpolated between samples.
double frequency(const std::vector<float>& x, double rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t n = 1; n < x.size(); ++n) {
    if (x[n - 1] < 0 && x[n] >= 0) {
      const double at = static_cast<double>(n - 1) + static_cast<double>(x[n - 1] / (x[n - 1] - x[n]));
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  return crossings < 2 ? 0 : (crossings - 1) * rate / (last - first);
}

// The largest step between neighbours: a gap or a jump shows up far above a tone's own slope.
float largestStep(const std::vector<float>& x) {
  float step = 0;
  for (std::size_t n = 1; n < x.size(); ++n) step = std::max(step, std::fabs(x[n] - x[n - 1]));
  return step;
}

class RateConversion : public DefaultMachine {
 protected:
  RateConversion() {
    speakers = device("BuiltInSpeakerDevice");
    hal::TapDescription d;
    d.uuid = hal::Uuid::random();
    d.exclusive = true;
    d.mono = true;
    AudioObjectID tap = 0;
    EXPECT_EQ(machine.createTap(d, tap), 0);
    EXPECT_EQ(machine.createAggregate({{"name", "Mic"}, {"uid", "mic"}, {"taps", {{{"uid", d.uuid.text()}}}}},
                                      aggregate),
              0);
  }

  void startPlayer() {
    audio_server::StreamFormat format;
    ASSERT_EQ(router.startStream(1, StreamKind::play, 0, 100, player, format), 0);
  }

  // One period of each clock: the player's tone, the speakers, the aggregate.
  void period() {
    const double rate = machine.object(speakers)->f64(kAudioDevicePropertyNominalSampleRate);
    const std::uint32_t frames = router.periodFrames(speakers);
    std::vector<float> tone;
    for (std::uint32_t f = 0; f < frames; ++f) {
      const auto v = static_cast<float>(static_cast<double>(kAmplitude) * std::sin(phase));
      phase = std::fmod(phase + 2 * std::numbers::pi * kTone / rate, 2 * std::numbers::pi);
      tone.insert(tone.end(), {v, v});
    }
    router.supply(player, router.nextSampleTime(player), tone.data(), tone.size());
    for (const auto& [id, samples] : router.tick(speakers).recorded) {
      if (id == speakersRecorder) speakersRecording.insert(speakersRecording.end(), samples.begin(), samples.end());
    }
    for (const auto& [id, samples] : router.tick(aggregate).recorded) {
      if (id == recorder) recording.insert(recording.end(), samples.begin(), samples.end());
    }
  }

  audio_server::AudioRouter router{machine};
  AudioObjectID speakers = 0;
  AudioObjectID aggregate = 0;
  audio_server::StreamID player = 0;
  audio_server::StreamID recorder = 0;
  audio_server::StreamID speakersRecorder = 0;
  double phase = 0;
  std::vector<float> recording;
  std::vector<float> speakersRecording;
};

// The quietest period's peak, in periods of the aggregate.
float quietestPeriod(const std::vector<float>& x, std::size_t period) {
  float quietest = 1;
  for (std::size_t p = 0; p + period <= x.size(); p += period) {
    float peak = 0;
    for (std::size_t n = p; n < p + period; ++n) peak = std::max(peak, std::fabs(x[n]));
    quietest = std::min(quietest, peak);
  }
  return quietest;
}

TEST_F(RateConversion, AToneKeepsItsPitchAndHasNoGapsAcrossOutputRateChanges) {
  // Rates the output device moves to while the aggregate records at 44.1 kHz.
  const double changes[] = {96000, 44100, 32000, 48000};
  constexpr std::size_t kPeriod = 441;
  ASSERT_EQ(machine.setNominalRate(aggregate, 44100), 0);
  audio_server::StreamFormat format;
  ASSERT_EQ(router.startStream(2, StreamKind::record, aggregate, 0, recorder, format), 0);
  ASSERT_EQ(format.sampleRate, 44100);
  startPlayer();
  for (int i = 0; i < 50; ++i) period();
  // A 0.5 tone at 1 kHz moves at most 0.071 per sample at 44.1 kHz; a gap or a jump far more.
  const float slope = 1.1F * kAmplitude * static_cast<float>(2 * std::numbers::pi * kTone / 44100);
  // Past the silence before the feed starts and the filter's first swing.
  const std::vector<float> before(recording.begin() + 3 * kPeriod, recording.end());
  EXPECT_NEAR(frequency(before, 44100), kTone, 1) << "output at 48000";
  EXPECT_LE(largestStep(before), slope);

  for (const double rate : changes) {
    const std::size_t from = recording.size();
    ASSERT_EQ(machine.setNominalRate(speakers, rate), 0);
    // The player is told its format went, and starts again at once, as an engine does.
    router.checkStreams();
    const auto ended = router.takeEnded();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].stream, player);
    EXPECT_EQ(ended[0].status, kAudioFormatUnsupportedDataFormatError);
    startPlayer();
    for (int i = 0; i < 50; ++i) period();
    EXPECT_TRUE(router.ownerOf(recorder)) << "the aggregate's format did not change";
    EXPECT_EQ(recording.size() - from, 50U * kPeriod) << "one aggregate period per period";

    // The input buffered in the filter at the old rate comes out at the new one: a blip under a
    // millisecond long, once the periods already waiting in the feed have played; then the tone.
    const std::vector<float> after(recording.begin() + static_cast<long>(from + 3 * kPeriod),
                                   recording.end());
    EXPECT_NEAR(frequency(after, 44100), kTone, 1) << "output at " << rate;
    EXPECT_LE(largestStep(after), slope) << "output at " << rate;
  }
  EXPECT_GT(quietestPeriod({recording.begin() + 3 * kPeriod, recording.end()}, kPeriod), 0.9F * kAmplitude)
      << "every period carries the tone, the changes' too";
}

// One player sends what is no audio next to another playing the tone: what
// the speakers play and what a 44.1 kHz aggregate of the tap records stay
// finite, and the tone is intact beside what those samples became. Once a
// NaN reached the rate converter, 8 of them came out as 168.
TEST_F(RateConversion, OnePlayersNaNOrHugeSamplesReachNoRecording) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    std::function<float(std::size_t)> sample;  // by its index in what the player sends
    float becomes;
  } cases[] = {
      {"NaN", [=](std::size_t) { return nan; }, 0},
      {"eight NaN in silence", [=](std::size_t n) { return n < 8 ? nan : 0.0F; }, 0},
      {"infinities", [=](std::size_t n) { return n % 2 == 0 ? inf : -inf; }, 0},
      {"3e38", [](std::size_t) { return 3e38F; }, 1},
      {"-3e38", [](std::size_t) { return -3e38F; }, -1},
      {"within full scale", [](std::size_t) { return 0.25F; }, 0.25F},
  };
  constexpr std::size_t kPeriod = 441;
  constexpr std::size_t kSpeakersPeriod = 2 * 480;
  ASSERT_EQ(machine.setNominalRate(aggregate, 44100), 0);
  audio_server::StreamFormat format;
  ASSERT_EQ(router.startStream(2, StreamKind::record, aggregate, 0, recorder, format), 0);
  ASSERT_EQ(router.startStream(4, StreamKind::record, speakers, 0, speakersRecorder, format), 0);
  startPlayer();

  const auto allFinite = [](const std::vector<float>& x) {
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
  };
  const auto mean = [](const std::vector<float>& x) {
    double sum = 0;
    for (const float v : x) sum += static_cast<double>(v);
    return static_cast<float>(sum / static_cast<double>(x.size()));
  };
  const auto peakAround = [](const std::vector<float>& x, float centre) {
    float peak = 0;
    for (const float v : x) peak = std::max(peak, std::fabs(v - centre));
    return peak;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    audio_server::StreamID other = 0;
    ASSERT_EQ(router.startStream(3, StreamKind::play, 0, 200, other, format), 0);
    recording.clear();
    speakersRecording.clear();
    std::size_t sent = 0;
    for (int i = 0; i < 40; ++i) {
      std::vector<float> samples(2 * router.periodFrames(speakers));
      for (float& v : samples) v = c.sample(sent++);
      router.supply(other, router.nextSampleTime(other), samples.data(), samples.size());
      period();
    }
    router.stopStream(other);

    EXPECT_TRUE(allFinite(recording)) << "the aggregate";
    EXPECT_TRUE(allFinite(speakersRecording)) << "the speakers";
    // Past the switch from the case before, through the feed and the filter.
    const std::vector<float> tapped(recording.begin() + 5 * kPeriod, recording.end());
    const std::vector<float> played(speakersRecording.begin() + 5 * kSpeakersPeriod, speakersRecording.end());
    EXPECT_NEAR(mean(played), c.becomes, 0.01F);
    EXPECT_NEAR(peakAround(played, c.becomes), kAmplitude, 0.01F);
    const float offset = mean(tapped);
    EXPECT_NEAR(offset, c.becomes, 0.01F);
    EXPECT_NEAR(peakAround(tapped, offset), kAmplitude, 0.03F);
    std::vector<float> tone(tapped);
    for (float& v : tone) v -= offset;
    EXPECT_NEAR(frequency(tone, 44100), kTone, 1);
  }
}

}  // namespace
