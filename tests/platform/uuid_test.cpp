/*
 * Checks that UUID text parses to the same value in either letter case and prints in upper case,
 * and that anything but the exact 36-character hyphenated form is refused.
 */
#include "hal/uuid.h"

#include <gtest/gtest.h>

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

TEST(Uuid, ParsesEitherCaseAndPrintsCanonicalUpperCase) {
  const auto lower = hal::Uuid::parse("6f1c3e2a-9b4d-4e7a-8c1f-56a0d2b7e913");
  const auto upper = hal::Uuid::parse("6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->text(), "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913");
}

TEST(Uuid, RefusesAnythingButTheHyphenatedForm) {
  for (const char* text :
       {"", "xyz", "6F1C3E2A9B4D4E7A8C1F56A0D2B7E913", "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913 ",
        " 6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E91", "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E91G",
        "{6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913}"}) {
    EXPECT_FALSE(hal::Uuid::parse(text)) << text;
  }
  // The explicit length carries the zero byte into the parser; as a plain C string the text would
  // end after 34 characters. The literal is split so that the 3 is not read as part of the octal
  // escape.
  EXPECT_FALSE(
      hal::Uuid::parse(std::string_view("6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E9\0"
                                        "3",
                                        36)));
}

}  // namespace
