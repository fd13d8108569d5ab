#pragma once
// Test binaries of the layers above the seam run on the audio system of
// in_process_main.cpp, installed before the first test; each test starts on a
// fresh default machine.

#include <gtest/gtest.h>

#include "support/in_process_audio_system.h"

namespace testsupport {

// The one installed in this binary.
InProcessAudioSystem& inProcess();

class InProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { inProcess().reset(); }

  InProcessAudioSystem& sim = inProcess();
};

}  // namespace testsupport
