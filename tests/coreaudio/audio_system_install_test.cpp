// The seam's one installed system: once a system answers, no other can take its place.

#include <gtest/gtest.h>

#include <stdexcept>

#include "coreaudio/lookup.h"
#include "support/audio_state.h"
#include "support/in_process.h"

namespace {

using AudioSystemInstall = testsupport::InProcessTest;

TEST_F(AudioSystemInstall, ASecondSystemIsRefusedAndCallsStayWithTheFirst) {
  testsupport::InProcessAudioSystem other;
  EXPECT_THROW(platform::installAudioSystem(other), std::logic_error);

  const auto added = testsupport::addDevice(sim, "OnlyOnTheInstalledOne");
  testsupport::addDevice(other, "OnlyOnTheOtherOne");
  EXPECT_EQ(tavrin::findDevice("OnlyOnTheInstalledOne"), added);
  EXPECT_FALSE(tavrin::findDevice("OnlyOnTheOtherOne").has_value());
}

}  // namespace
