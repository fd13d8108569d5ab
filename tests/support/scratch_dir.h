#pragma once
// A private directory under /tmp for one test, removed with everything in it.
// Its path is short: socket paths are limited to 107 bytes.

#include <stdlib.h>

#include <string>

#include "support/server_fixture.h"

namespace testsupport {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/tavrin-client-test-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (!path_.empty()) removeTree(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
