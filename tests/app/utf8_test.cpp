/*
 * Checks decodeUtf8Lossy, which replaces ill-formed bytes with U+FFFD, and isValidUtf8 against one
 * shared table. The two must agree: a text is valid just when decoding leaves it unchanged.
 */
#include "app/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// A macro and not a constant, so it joins neighbouring literals. Literals are split before a
// letter such as "A" because a hex escape would otherwise take it as another digit.
#define R3 "\xEF\xBF\xBD"  // U+FFFD

struct Utf8Case {
  std::string input;
  std::string decoded;
};

TEST(Utf8, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  // A cut-off but possible start counts once: E2 82 gives one replacement. ED A0 80 gives three,
  // because A0 may not follow ED, so no two of its bytes belong together.
  const std::vector<Utf8Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xEE\x80\x80", "\xEE\x80\x80"},          // U+E000, just past the surrogates
      {"\x80", R3},
      {"\xBF\x80", R3 R3},
      {"\xC0\xAF", R3 R3},  // overlong "/"
      {"\xC1\xBF", R3 R3},
      {"\xE0\x80\xAF", R3 R3 R3},  // overlong
      {"\xED\xA0\x80", R3 R3 R3},  // a surrogate
      {"\xF0\x80\x80\xAF", R3 R3 R3 R3},
      {"\xF4\x90\x80\x80", R3 R3 R3 R3},  // above U+10FFFF
      {"\xF5\xFF\xFE", R3 R3 R3},
      {"\xE2\x82", R3},  // cut short at the end
      {"\xF0\x9F\x98", R3},
      {"\xF0\x9F\x98"
       "A",
       R3 "A"},
      {"\xE2\x82"
       "A\xE2\x82\xAC",
       R3 "A\xE2\x82\xAC"},
      {"x\xFFy", "x" R3 "y"},
      // The example of the Unicode standard, section 3.9.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R3 R3 R3 "b" R3 "c" R3 R3 "d"},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(decodeUtf8Lossy(c.input), c.decoded) << ::testing::PrintToString(c.input);
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.decoded) << ::testing::PrintToString(c.input);
    // Holds for the ill-formed inputs too: whatever went in, the output must be valid.
    EXPECT_TRUE(isValidUtf8(c.decoded));
  }
}

}  // namespace
}  // namespace tavrin
