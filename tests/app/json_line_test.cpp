/*
 * Checks jsonLine, which turns a Json array or object into one compact line of text, by comparing
 * whole strings. The tests go from structure to strings to numbers and end with values that cannot
 * be written. Those give kFallbackLine instead of an exception or a partly written line, so the
 * last test also checks that the fallback is itself JSON.
 */
#include "app/json_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavrin {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JsonLine, KeysAreSortedAtEveryLevelAndNothingIsSpaced) {
  // Keys are ordered by byte value, so capitals come before "_" and "_" before small letters: B is
  // 0x42, _ is 0x5F, a is 0x61. They are inserted in a different order here, so output in
  // insertion order would fail.
  Json inner = Json::object();
  inner["zeta"] = 1;
  // A braced list of pairs becomes an object, so this array holds one object and one string, and
  // the sorting has to reach through the array.
  inner["Alpha"] = Json::array({Json{{"y", true}, {"b", nullptr}}, "x"});
  Json value = Json::object();
  value["b"] = inner;
  value["a"] = false;
  value["_"] = Json::object();
  value["B"] = Json::array();
  EXPECT_EQ(jsonLine(value), R"({"B":[],"_":{},"a":false,"b":{"Alpha":[{"b":null,"y":true},"x"],"zeta":1}})");
}

TEST(JsonLine, ArraysAtTheTopAreWritten) {
  EXPECT_EQ(jsonLine(Json::array({Json{{"pid", 1}}, Json{{"pid", 2}}})), R"([{"pid":1},{"pid":2}])");
  EXPECT_EQ(jsonLine(Json::array()), "[]");
  EXPECT_EQ(jsonLine(Json::object()), "{}");
}

TEST(JsonLine, SlashesStayUnescapedAndTextEscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(jsonLine(Json{{"uid", "com.example/aggregate/1"}}), R"({"uid":"com.example/aggregate/1"})");
  EXPECT_EQ(jsonLine(Json{{"t", "q\"b\\\b\f\n\r\t\x01\x1f\x7f"}}), R"({"t":"q\"b\\\b\f\n\r\t\u0001\u001f)"
                                                                   "\x7f"
                                                                   R"("})");
  // The explicit length keeps the NUL and the "b"; a plain literal would end at "a".
  EXPECT_EQ(jsonLine(Json{{"t", std::string("a\0b", 3)}}), R"({"t":"a\u0000b"})");
  EXPECT_EQ(jsonLine(Json{{"t", "é € 😀 \u2028"}}), "{\"t\":\"é € 😀 \u2028\"}");
  EXPECT_EQ(jsonLine(Json{{"k\"ey\n", 1}}), R"({"k\"ey\n":1})");
}

TEST(JsonLine, IntegralNumbersArePlainIntegersAtEverySizeFractionsTheShortestExactForm) {
  // The literal 9007199254740993 is 2^53 + 1, which a double cannot hold; it is already rounded to
  // 2^53 before jsonLine sees it, hence the text ending in 992. 0.0001 is written 1e-04 because
  // that takes five characters instead of six.
  const std::vector<std::pair<Json, std::string>> cases = {
      // Integral floating-point values never take an exponent or a ".0".
      {48000.0, "48000"},
      {100000.0, "100000"},
      {192000.0, "192000"},
      {1e6, "1000000"},
      {-2.5e7, "-25000000"},
      {1e21, "1000000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::max(),
       "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687817"
       "154"
       "04589535143824642343213268894641827684675467035375169860499105765512820762454900903893289440758685084"
       "551"
       "3394230458323690322294816580855933212334827479782620414472316873817718091929988125040402618412485836"
       "8"},
      // Fractions: the fewest digits that read back to the same value.
      {0.1, "0.1"},
      {1.5, "1.5"},
      {44100.5, "44100.5"},
      {192000.25, "192000.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"},
      {0.0001, "1e-04"},
      {1234567.891, "1234567.891"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      // Integers as they are.
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {-50, "-50"},
      {0, "0"},
  };
  for (const auto& [number, text] : cases) {
    // The number is wrapped in an array because a bare scalar at the top level gives the fallback
    // line.
    const std::string line = jsonLine(Json::array({number}));
    EXPECT_EQ(line, "[" + text + "]");
    // It reads back to the same value.
    EXPECT_EQ(Json::parse(line)[0], number) << line;
  }
}

TEST(JsonLine, WhatCannotBeWrittenGivesTheFallbackLine) {
  const std::string fallback(kFallbackLine);
  // One bad leaf at any depth tried here replaces the whole line, not just its own member.
  // Ill-formed UTF-8 counts in a key as well as in a value, and the scalars at the end are refused
  // for being at the top level.
  const std::vector<Json> cases = {
      Json{{"rate", kNaN}},
      Json{{"a", Json::array({1, Json{{"b", kInf}}})}},
      Json::array({-kInf}),
      Json{{"text", "bad \xC0\xAF utf-8"}},
      Json{{"cut \xE2\x82", 1}},
      Json{{"nested", Json{{"deep", Json::array({"\xFF"})}}}},
      Json{{"blob", Json::binary({1, 2, 3})}},
      Json("a string"),
      Json(42),
      Json(1.5),
      Json(true),
      Json(nullptr),
  };
  for (const Json& value : cases) {
    EXPECT_EQ(jsonLine(value), fallback);
  }
  EXPECT_EQ(fallback.size(), 81u);
  EXPECT_TRUE(Json::accept(fallback));
}

}  // namespace
}  // namespace tavrin
