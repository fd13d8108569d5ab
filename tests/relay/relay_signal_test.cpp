// What the host writes to the relay is what a recording app hears on the
// microphone, at the device rate, and the speakers carry it only as the mute
// mode says.

#include <gtest/gtest.h>

#include <csignal>

#include "relay/relay_process_fixture.h"

namespace relaytest {
namespace {

class RelaySignal : public RelayProcess {};

TEST_F(RelaySignal, ToneThenSpeechReachTheMicrophoneAtTheDeviceRate) {
  // The recorder starts after the relay, so the microphone it records already exists, and both run
  // before the first sample is written.
  auto relay = startRelay({"--cleanup", "0"});  // the recording outlives the relay
  Recorder mic(sim, kMicUID, "mic");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<float> input = tone(1000, 0.6, 0.5);
  const std::vector<float> speech = speechLikeNoise(0.8);
  input.insert(input.end(), speech.begin(), speech.end());
  relay->writeInput(pcm16(input));  // fits the ring: nothing is lost to timing
  relay->closeInput();
  const Json end = stopped(*relay);
  expectAllAccountedFor(end);
  EXPECT_EQ(end.at("drops"), 0);
  const testsupport::WavFile wav = mic.stop();
  // A rate of 0 would collapse the windows below onto a single point, so the test stops here.
  ASSERT_GT(wav.rate, 0u);
  EXPECT_NE(wav.rate, 24000u) << "the recording is at the device's rate";
  const double rate = wav.rate;
  const auto recorded = firstChannel(wav);
  // The recording begins before the input does, so windows are counted from the first loud sample,
  // not from index 0. A result equal to the size means that no loud sample was found.
  const std::size_t start = firstLoud(recorded);
  ASSERT_LT(start, recorded.size()) << "the microphone stayed silent";

  // Tone: skip its edges.
  const std::size_t toneFrom = start + static_cast<std::size_t>(0.1 * rate);
  // The tone lasts 0.6 s, so the window from 0.1 s to 0.5 s leaves 0.1 s out at either end.
  const std::size_t toneTo = start + static_cast<std::size_t>(0.5 * rate);
  EXPECT_NEAR(zeroCrossingHz(recorded, rate, toneFrom, toneTo), 1000, 5);
  // A sine of amplitude 0.5 has an RMS of about 0.354, so this accepts roughly 0.304 to 0.404.
  EXPECT_NEAR(rms(recorded, toneFrom, toneTo), 0.5 / std::sqrt(2.0), 0.05);

  // Speech: level like the input's, power mostly in its band.
  const std::size_t speechFrom = start + static_cast<std::size_t>(0.7 * rate);
  // Speech follows the 0.6 s tone, so 0.7 s to 1.3 s in the recording matches 0.1 s to 0.7 s of
  // the speech input, the span measured for inputRms.
  const std::size_t speechTo = start + static_cast<std::size_t>(1.3 * rate);
  ASSERT_LT(speechTo, recorded.size());
  const double inputRms =
      rms(speech, static_cast<std::size_t>(0.1 * kRelayRate), static_cast<std::size_t>(0.7 * kRelayRate));
  EXPECT_NEAR(rms(recorded, speechFrom, speechTo), inputRms, inputRms * 0.3);
  const double inputCentroid = spectralCentroidHz(speech, kRelayRate, 4800, 1024);
  const double recordedCentroid = spectralCentroidHz(recorded, rate, speechFrom, 2048);
  EXPECT_GT(recordedCentroid, 400);
  EXPECT_LT(recordedCentroid, 3000);
  EXPECT_NEAR(recordedCentroid, inputCentroid, 400);
}

struct SpeakerCase {
  std::string name;
  std::vector<std::string> muteArgs;
  // Recording the microphone is part of the condition under test: with muted-when-tapped it alone
  // decides between silent and audible speakers.
  bool micRecorded;
  bool speakersCarryIt;
};

class RelaySpeakers : public RelayProcess, public ::testing::WithParamInterface<SpeakerCase> {};

TEST_P(RelaySpeakers, CarryTheAudioOnlyAsTheMuteModeSays) {
  auto relay = startRelay(GetParam().muteArgs);
  std::unique_ptr<Recorder> mic;
  // The recorder has to exist before audio is written, or muted-when-tapped would see no
  // recording. Left null, it also skips the microphone check at the end.
  if (GetParam().micRecorded) mic = std::make_unique<Recorder>(sim, kMicUID, "mic");
  Recorder speakers(sim, kSpeakers, "speakers");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  writePaced(*relay, tone(1000, 0.5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto heard = firstChannel(speakers.stop());
  ASSERT_FALSE(heard.empty());
  if (GetParam().speakersCarryIt) {
    const std::size_t start = firstLoud(heard);
    ASSERT_LT(start, heard.size()) << "the speakers stayed silent";
    // At 48000 samples a second this spans 0.05 s to 0.25 s after the start, well inside the 0.5 s
    // tone.
    EXPECT_NEAR(zeroCrossingHz(heard, 48000, start + 2400, start + 12000), 1000, 5);
  } else {
    EXPECT_LT(rms(heard), 0.001) << "the relay's audio reached the speakers";
  }
  if (mic) {
    EXPECT_GT(rms(firstChannel(mic->stop())), 0.1) << "the microphone must carry it in every mode";
  }
  // The input is still open here, so the signal is what ends this run.
  relay->signal(SIGTERM);
  stopped(*relay);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RelaySpeakers,
    ::testing::Values(SpeakerCase{"DefaultMute", {}, true, false},
                      SpeakerCase{"Unmuted", {"--mute", "unmuted"}, true, true},
                      SpeakerCase{"WhenTappedWhileRecorded", {"--mute", "muted-when-tapped"}, true, false},
                      SpeakerCase{"WhenTappedUnrecorded", {"--mute", "muted-when-tapped"}, false, true}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace relaytest
