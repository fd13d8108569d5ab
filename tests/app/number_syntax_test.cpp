/*
 * Checks readDouble, readFloat and readInt32, which accept a text only as a whole and answer
 * nullopt otherwise. The table of doubles is run twice, once in the locale the process starts with
 * and once under a locale with a decimal comma, and must give the same answers. That second run
 * changes process-wide state, the locale and LOCPATH, and has to undo it before the test ends.
 */
#include "app/number_syntax.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace tavrin {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct DoubleCase {
  std::string text;
  std::optional<double> value;  // nullopt: refused
};

// Built once and shared by both runs. Overflow is not a refusal: 1e400 reads as infinity. The last
// entry has an explicit length of 2, so its trailing NUL is part of the text and must be refused.
const std::vector<DoubleCase>& doubleCases() {
  static const std::vector<DoubleCase> cases = {
      {"0", 0.0},
      {"5", 5.0},
      {"+5", 5.0},
      {"-5", -5.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"0.1", 0.1},
      {"1e2", 100.0},
      {"1E-2", 0.01},
      {"0x10", 16.0},
      {"0X1p4", 16.0},
      {"0x1.8p1", 3.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"INF", kInf},
      {"1e400", kInf},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"\t5", std::nullopt},
      {"\n5", std::nullopt},
      {"\v5", std::nullopt},
      {"\f5", std::nullopt},
      {"\r5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"1,5", std::nullopt},
      {"1e", std::nullopt},
      {"e1", std::nullopt},
      {"0x", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"abc", std::nullopt},
      {"infinit", std::nullopt},
      {"5px", std::nullopt},
      {std::string("5\0", 2), std::nullopt},
  };
  return cases;
}

void expectDoubleCases() {
  for (const DoubleCase& c : doubleCases()) {
    EXPECT_EQ(readDouble(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(NumberSyntax, DoublesReadAsTheCLibraryDoesInTheCLocale) { expectDoubleCases(); }

// NaN is kept out of the table because it compares unequal to itself, so EXPECT_EQ would fail even
// on a right answer.
TEST(NumberSyntax, NanInAnyCaseIsANumber) {
  for (const char* text : {"nan", "NaN", "-nan", "NAN"}) {
    const std::optional<double> value = readDouble(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_TRUE(std::isnan(*value)) << text;
  }
}

TEST(NumberSyntax, FloatsAreReadAsThirtyTwoBits) {
  EXPECT_EQ(readFloat("0.1"), 0.1f);
  EXPECT_EQ(readFloat("1"), 1.0f);
  // 1e40 fits a double but lies above the largest float, about 3.4e38, so it becomes infinity.
  EXPECT_EQ(readFloat("1e40"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(readFloat(" 1"), std::nullopt);
  EXPECT_EQ(readFloat("1 "), std::nullopt);
  EXPECT_EQ(readFloat(""), std::nullopt);
}

// Leaves the process in the locale it found, so the caller must restore the old one. A successful
// setlocale is not enough: the decimal point is checked too, since the test proves nothing without
// a comma.
bool useCommaLocale() {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
    if (std::setlocale(LC_ALL, name) != nullptr && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
      return true;
    }
  }
  return false;
}

// Compiles a German locale into a private directory when none is installed.
bool buildCommaLocale(const std::string& dir) {
  const testsupport::ProcessResult made =
      testsupport::runProcess("/usr/bin/localedef", {"-i", "de_DE", "-f", "UTF-8", dir + "/de_DE.UTF-8"});
  // On failure LOCPATH stays untouched, so later lookups still use the installed locales.
  if (made.exitCode != 0) return false;
  ::setenv("LOCPATH", dir.c_str(), 1);
  return true;
}

TEST(NumberSyntax, ReadingIgnoresTheProcessLocale) {
  // A null name asks for the current locale without changing it. The answer is copied on the next
  // line because later setlocale calls may overwrite the string.
  const char* const previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dirTemplate[] = "/tmp/tavrin-locale-XXXXXX";
  const char* const dir = ::mkdtemp(dirTemplate);
  bool comma = useCommaLocale();
  // The names are tried a second time because LOCPATH now points at the directory with the new
  // locale.
  if (!comma && dir != nullptr && buildCommaLocale(dir)) comma = useCommaLocale();
  if (comma) {
    // Makes sure the locale is really in force: strtod has to take "0,5" as 0.5, or the checks
    // below would pass without testing anything.
    EXPECT_EQ(std::strtod("0,5", nullptr), 0.5) << "the locale reads a decimal comma";
    expectDoubleCases();
    EXPECT_EQ(readFloat("0.25"), 0.25f);
    EXPECT_EQ(readFloat("0,25"), std::nullopt);
  }
  // Restoring and removing come before the skip, because GTEST_SKIP returns from the test at once.
  std::setlocale(LC_ALL, saved.c_str());
  ::unsetenv("LOCPATH");
  if (dir != nullptr) std::filesystem::remove_all(dir);
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma is available";
}

TEST(NumberSyntax, IntegersAreSignedDecimalInThirtyTwoBits) {
  // Both ends of the range are tried with their neighbours: 2147483647 is read and 2147483648
  // refused, -2147483648 is read and -2147483649 refused. Leading zeros do not change the base,
  // and forms that readDouble takes, such as 1e2 and 0x10, are refused here.
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"0", 0},
      {"42", 42},
      {"+5", 5},
      {"-5", -5},
      {"-0", 0},
      {"0007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"0x10", std::nullopt},
      {"１", std::nullopt},  // a full-width digit
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(readInt32(text), value) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace tavrin
