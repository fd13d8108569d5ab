// The mixer alone: resampling from the source rate to the device's, mono
// copied to every channel, and the bounds of one render call.
#include "platform/server/resampling_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "engine_fixture.h"

namespace {

using engine_test::readTone;
using engine_test::Sine;
using engine_test::sineSource;
using platform::ResamplingMixer;

struct RateCase {
  double source;
  double device;
  std::uint32_t channels;
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.source << " Hz to " << c.device << " Hz, " << c.channels << " channels";
}

class MixerRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(MixerRates, AToneKeepsItsPitchAndLevelOnEveryChannel) {
  const RateCase c = GetParam();
  auto sine = std::make_shared<Sine>();
  sine->rate = c.source;
  // Ten milliseconds of device frames: 480 at 48000 Hz, 441 at 44100 Hz, 960 at 96000 Hz. The
  // mixer is created with the same period, so each request below fits it and is rendered whole.
  const auto period = static_cast<std::uint32_t>(c.device / 100);
  auto mixer = ResamplingMixer::create(c.source, c.device, c.channels, period, sineSource(sine));
  ASSERT_TRUE(mixer);

  std::vector<std::vector<float>> channels(c.channels);
  std::uint64_t consumedAtMark = 0;
  constexpr int kPeriods = 2000;  // 20 s: a ratio off by a hundredth of a hertz shows
  constexpr int kMark = 100;
  for (int p = 0; p < kPeriods; ++p) {
    ASSERT_EQ(mixer->render(period), period);
    // The count is read after period 100 has rendered, so periods 101 to 1999 follow it: 1899
    // periods, the `kPeriods - 1 - kMark` used below. What the mixer pulls while it starts up
    // stays out of the ratio.
    if (p == kMark) consumedAtMark = mixer->sourceFrames();
    if (p >= 50) continue;  // half a second is plenty to measure the tone
    for (std::uint32_t i = 0; i < period; ++i) {
      for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
        channels[ch].push_back(mixer->output()[i * c.channels + ch]);
      }
    }
  }

  for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
    // Compared without a tolerance: the channels are copies of one resampled signal, so even a
    // rounding difference is a failure.
    EXPECT_EQ(channels[ch], channels[0]) << "channel " << ch;
  }
  const auto tone = readTone(channels[0], c.device, 1000);
  EXPECT_GT(tone.purity, 0.999);
  EXPECT_NEAR(tone.amplitude, 0.5, 0.005);

  // Source frames pulled per device frame: exactly the ratio of the two rates.
  const double expected = static_cast<double>(kPeriods - 1 - kMark) * period * c.source / c.device;
  // From 22050.5 Hz to 48000 Hz this expects 1899 * 480 * 22050.5 / 48000, about 418739 frames. A
  // rate cut to 22050 would come out about 9.5 frames short, well past the tolerance of 3.
  EXPECT_NEAR(static_cast<double>(mixer->sourceFrames() - consumedAtMark), expected, 3.0);
}

INSTANTIATE_TEST_SUITE_P(, MixerRates,
                         ::testing::Values(RateCase{24000, 48000, 2}, RateCase{24000, 44100, 2},
                                           RateCase{22050.5, 48000, 1}, RateCase{48000, 44100, 3},
                                           RateCase{16000, 96000, 2}));

TEST(Mixer, ALargerRequestIsCutToThePeriodAndRendersThatMuch) {
  auto sine = std::make_shared<Sine>();
  auto mixer = ResamplingMixer::create(24000, 48000, 2, 480, sineSource(sine));
  ASSERT_TRUE(mixer);
  EXPECT_EQ(mixer->render(960), 480U);
  // At half the device rate, 480 device frames need 240 source frames and 100 need 50; with one
  // extra per call the limit below is 292.
  EXPECT_EQ(mixer->render(100), 100U);
  // A period asks the source for its share of frames and one more, no more.
  EXPECT_LE(mixer->sourceFrames(), (240U + 1) + (50U + 1));
}

TEST(Mixer, SilenceAndFailedRendersComeOutAsZeros) {
  // The first pass claims silence and succeeds, the second returns an error and leaves the silence
  // flag alone. Both fill the buffer with 0.75 first, so a mixer that ignored either answer would
  // put nonzero samples out.
  for (const bool failing : {false, true}) {
    auto mixer = ResamplingMixer::create(
        24000, 48000, 2, 480,
        [failing](bool* isSilence, std::uint64_t, std::uint32_t frames, platform::AudioBufferList& output) {
          auto* out = static_cast<float*>(output.buffers[0].data);
          for (std::uint32_t i = 0; i < frames; ++i) out[i] = 0.75F;  // not what it claims
          if (failing) return hal::OSStatus{-1};
          *isSilence = true;
          return hal::OSStatus{0};
        });
    ASSERT_TRUE(mixer);
    // Later periods matter too: samples kept from an earlier call for resampling must not leak
    // into the next one.
    for (int p = 0; p < 3; ++p) {
      mixer->render(480);
      for (std::uint32_t i = 0; i < 480 * 2; ++i) ASSERT_EQ(mixer->output()[i], 0.0F) << failing;
    }
  }
}

TEST(Mixer, RefusesRatesItCannotTurnIntoARatio) {
  // Each value is tried as source and as device rate. The last two are finite and positive, so a
  // check for those properties alone would let them through.
  const double bad[] = {0, -24000, std::nan(""), std::numeric_limits<double>::infinity(), 1e-4, 5e6};
  for (const double rate : bad) {
    EXPECT_FALSE(ResamplingMixer::supportsRate(rate)) << rate;
    EXPECT_FALSE(ResamplingMixer::create(rate, 48000, 2, 480, sineSource(std::make_shared<Sine>()))) << rate;
    EXPECT_FALSE(ResamplingMixer::create(24000, rate, 2, 480, sineSource(std::make_shared<Sine>()))) << rate;
  }
  EXPECT_TRUE(ResamplingMixer::supportsRate(22050.5));
  EXPECT_FALSE(ResamplingMixer::create(24000, 48000, 0, 480, sineSource(std::make_shared<Sine>())));
  // An empty render block is refused at creation, before any render could call it.
  EXPECT_FALSE(ResamplingMixer::create(24000, 48000, 2, 480, platform::RenderBlock{}));
}

}  // namespace
