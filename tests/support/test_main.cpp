// main() of the test binaries that reach the audio system only through
// processes or servers of their own.
#include <gtest/gtest.h>

#include "support/private_runtime.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::usePrivateRuntime();
  return RUN_ALL_TESTS();
}
