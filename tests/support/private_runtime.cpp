/*
 * Makes a fresh directory before the first test, points the environment at it so that child
 * processes inherit it, and deletes the tree after the last test.
 */
#include "support/private_runtime.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "support/server_fixture.h"

namespace testsupport {

void PrivateRuntime::SetUp() {
  char pattern[] = "/tmp/tavrin-test-run-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr) << "no private runtime directory";
  directory_ = pattern;
  ::chmod(pattern, 0700);
  ::setenv("XDG_RUNTIME_DIR", pattern, 1);
  ::unsetenv("TAVRIN_AUDIO_SERVER_SOCKET");
}

void PrivateRuntime::TearDown() {
  if (!directory_.empty()) removeTree(directory_);
}

// gtest takes ownership of the object and deletes it, so nothing here may free it.
void usePrivateRuntime() { ::testing::AddGlobalTestEnvironment(new PrivateRuntime()); }

}  // namespace testsupport
