// The seam's front checks the caller's pointers once: what breaks the
// contract is answered '!siz' and never reaches the installed system.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hal/audio_codes.h"
#include "platform/audio_system.h"
#include "support/in_process.h"

namespace {

using namespace hal;  // NOLINT(google-build-using-namespace)

using AudioSystemArguments = testsupport::InProcessTest;

const AudioObjectPropertyAddress kRate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};

// The call is held as a function so that it runs inside the loop, after the call log has been
// cleared for it; the name labels a failed check.
struct BrokenCall {
  const char* name;
  std::function<OSStatus()> call;
};

TEST_F(AudioSystemArguments, PointersThatBreakTheContractNeverReachTheSystem) {
  double rate = 0;
  // Holds 8, the bytes of a double. It goes in as the room on offer, and the last read below
  // relies on it still being large enough.
  std::uint32_t room = sizeof rate;
  std::uint32_t noRoom = 0;
  const std::vector<BrokenCall> broken{
      {"get without a size", [&] { return platform::getPropertyData(2, kRate, 0, nullptr, nullptr, &rate); }},
      {"get with room and nowhere to put it",
       [&] { return platform::getPropertyData(2, kRate, 0, nullptr, &room, nullptr); }},
      {"get_size without a size", [] { return platform::getPropertyDataSize(2, kRate, nullptr); }},
      {"set of bytes that are not there", [] { return platform::setPropertyData(2, kRate, 8, nullptr); }},
      {"settable without an answer", [] { return platform::isPropertySettable(2, kRate, nullptr); }},
      {"get_string without an answer", [] { return platform::getStringProperty(2, kRate, nullptr); }},
      {"tap description without an answer", [] { return platform::getTapDescription(7, nullptr); }},
  };
  for (const BrokenCall& c : broken) {
    // The log is emptied for each case, so a call that slips through is blamed on its own case and
    // not on those after it.
    sim.clearCalls();
    EXPECT_EQ(c.call(), kAudioHardwareBadPropertySizeError) << c.name;
    EXPECT_TRUE(sim.calls().empty()) << c.name << " reached the system";
  }

  // At the edges of the contract the call goes through, whatever the system then answers.
  sim.clearCalls();
  // The status is dropped on purpose: arrival in the log is the point here, not the answer.
  platform::getPropertyData(2, kRate, 0, nullptr, &noRoom, nullptr);
  EXPECT_EQ(sim.calls().size(), 1U) << "no room and nowhere to put it is a question the system answers";
  // Four qualifier bytes are announced with a null pointer, yet the read succeeds and replaces the
  // 0 in the rate.
  EXPECT_EQ(platform::getPropertyData(2, kRate, 4, nullptr, &room, &rate), 0) << "a missing qualifier is none";
  EXPECT_EQ(rate, 48000);
  // The log was not cleared between the two reads, so 2 counts both.
  EXPECT_EQ(sim.calls().size(), 2U);
}

TEST_F(AudioSystemArguments, AnswersArriveClearedAndCreateMayIgnoreTheID) {
  // The text starts out filled, so finding it empty afterwards shows that the failed call cleared
  // it.
  std::optional<std::string> text = "stale";
  EXPECT_NE(platform::getStringProperty(999999, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0},
                                        &text),
            0);
  EXPECT_FALSE(text.has_value()) << "a failed read leaves no stale answer";

  TapDescription description;
  description.uuid = *Uuid::parse("6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913");
  description.exclusive = true;
  // With null for the ID there is nothing to look the tap up by, so the system's own state shows
  // that it was made.
  EXPECT_EQ(platform::createProcessTap(description, nullptr), 0);
  EXPECT_EQ(sim.state().at("taps").size(), 1U);
}

}  // namespace
