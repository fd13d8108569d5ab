#include "server/protocol/call_codecs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using namespace audio_server::wire;

TEST(CallCodecs, AnswersRoundTrip) {
  EXPECT_EQ(decodeU32(encodeU32(0xDEADBEEF)), 0xDEADBEEFU);
  EXPECT_EQ(decodeFlag(encodeFlag(true)), true);
  EXPECT_EQ(decodeFlag(encodeFlag(false)), false);
  EXPECT_EQ(decodeStreamKind(encodeStreamKind(audio_server::StreamKind::record)), audio_server::StreamKind::record);
  EXPECT_EQ(decodeStreamKind(encodeStreamKind(audio_server::StreamKind::play)), audio_server::StreamKind::play);
  const auto shared = decodeStreamWish(encodeStreamKind(audio_server::StreamKind::play, true));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->kind, audio_server::StreamKind::play);
  EXPECT_TRUE(shared->shared);
  EXPECT_FALSE(decodeStreamWish(encodeStreamKind(audio_server::StreamKind::play))->shared);

  const auto grant = decodeGrant(encodeGrant({7, 44100.0, 2, 441}));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->stream, 7U);
  EXPECT_EQ(grant->sampleRate, 44100.0);
  EXPECT_EQ(grant->channels, 2U);
  EXPECT_EQ(grant->periodFrames, 441U);

  TapDescription description;
  description.name = "tap";
  description.uuid = Uuid::random();
  description.processes = {6, 9};
  description.exclusive = true;
  description.mono = true;
  description.muteBehavior = TapMuteBehavior::mutedWhenTapped;
  EXPECT_EQ(decodeTapDescription(encodeTapDescription(description)), description);

  EXPECT_EQ(decodeJson(encodeJson({{"uid", "agg"}, {"taps", {1, 2}}})),
            (nlohmann::json{{"uid", "agg"}, {"taps", {1, 2}}}));
}

// A payload of the wrong size or value is refused, never read in part.
TEST(CallCodecs, MalformedPayloadsAreRefused) {
  const std::string u32 = encodeU32(5);
  for (const std::string& bad : {std::string(), u32.substr(0, 3), u32 + "x"}) {
    EXPECT_FALSE(decodeU32(bad)) << bad.size();
  }
  for (const std::string& bad : {std::string(), std::string("\2"), std::string(2, '\1')}) {
    EXPECT_FALSE(decodeFlag(bad)) << bad.size();
    EXPECT_FALSE(decodeStreamKind(bad)) << bad.size();
  }
  // Only a player asks for a shared block, with the one marker.
  for (const std::string& bad : {std::string("\0\2", 2), std::string("\0\1\1", 3), std::string("\1\1", 2)}) {
    EXPECT_FALSE(decodeStreamWish(bad)) << bad.size();
  }
  const std::string grant = encodeGrant({1, 48000.0, 2, 480});
  EXPECT_FALSE(decodeGrant(grant.substr(0, grant.size() - 1)));
  EXPECT_FALSE(decodeGrant(grant + '\0'));
  EXPECT_FALSE(decodeJson("{\"uid\":"));
  EXPECT_FALSE(decodeTapDescription("{}"));
  EXPECT_FALSE(decodeTapDescription("not json"));
}

// Nesting as deep as kMaxJsonDepth arrays or objects is read, one more level is
// refused, however far the text goes on (the 150,000-deep one ended a server).
TEST(CallCodecs, JSONNestedBeyondTheBoundIsRefused) {
  const auto nested = [](std::size_t levels, bool objects) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += objects ? R"({"k":)" : "[";
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return text;
  };
  const struct {
    std::size_t levels;
    bool read;
  } cases[] = {{1, true}, {kMaxJsonDepth, true}, {kMaxJsonDepth + 1, false}, {150000, false}};
  for (const bool objects : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.levels) + (objects ? " objects" : " arrays"));
      const auto value = decodeJson(nested(c.levels, objects));
      ASSERT_EQ(value.has_value(), c.read);
      if (value) {
        EXPECT_EQ(decodeJson(encodeJson(*value)), value) << "what is read writes back the same";
      }
    }
  }
  // Depth is nesting, not size: a wide value is read whole.
  std::string wide = "[[1]";
  for (int i = 1; i < 50000; ++i) wide += ",[1]";
  const auto read = decodeJson(wide + "]");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 50000U);
}

}  // namespace
