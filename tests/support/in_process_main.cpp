// main() of the test binaries that run on the in-process audio system: it is
// installed before anything can make an audio-system call.
#include <gtest/gtest.h>

#include "platform/audio_system.h"
#include "support/in_process.h"
#include "support/private_runtime.h"

namespace testsupport {

namespace {
InProcessAudioSystem* installed = nullptr;
}  // namespace

InProcessAudioSystem& inProcess() { return *installed; }

}  // namespace testsupport

int main(int argc, char** argv) {
  static testsupport::InProcessAudioSystem system;
  platform::installAudioSystem(system);
  testsupport::installed = &system;
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::usePrivateRuntime();
  return RUN_ALL_TESTS();
}
