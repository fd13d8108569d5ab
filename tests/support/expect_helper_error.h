#pragma once
// A call in this process that must fail as an audio-system call does.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "app/helper_error.h"

namespace testsupport {

// The call must raise HelperError::osStatus(op, status).
inline void expectOsStatus(const std::function<void()>& call, const std::string& op, std::int32_t status) {
  try {
    call();
    ADD_FAILURE() << "no error raised; expected " << op;
  } catch (const tavrin::HelperError& error) {
    EXPECT_EQ(error.kind(), tavrin::HelperError::Kind::osStatus);
    EXPECT_EQ(error.text(), op);
    EXPECT_EQ(error.status(), status);
  }
}

}  // namespace testsupport
