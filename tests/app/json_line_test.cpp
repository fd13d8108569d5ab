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
  Json inner = Json::object();
  inner["zeta"] = 1;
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
  EXPECT_EQ(jsonLine(Json{{"t", std::string("a\0b", 3)}}), R"({"t":"a\u0000b"})");
  EXPECT_EQ(jsonLine(Json{{"t", "é € 😀 \u2028"}}), "{\"t\":\"é € 😀 \u2028\"}");
  EXPECT_EQ(jsonLine(Json{{"k\"ey\n", 1}}), R"({"k\"ey\n":1})");
}

TEST(JsonLine, NumbersUseTheShortestExactForm) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {48000.0, "48000"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {-50, "-50"},
      {0, "0"},
  };
  for (const auto& [number, text] : cases) {
    const std::string line = jsonLine(Json::array({number}));
    EXPECT_EQ(line, "[" + text + "]");
    // It reads back to the same value.
    EXPECT_EQ(Json::parse(line)[0], number) << line;
  }
}

TEST(JsonLine, WhatCannotBeWrittenGivesTheFallbackLine) {
  const std::string fallback(kFallbackLine);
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
