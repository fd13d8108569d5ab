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
  const std::string grant = encodeGrant({1, 48000.0, 2, 480});
  EXPECT_FALSE(decodeGrant(grant.substr(0, grant.size() - 1)));
  EXPECT_FALSE(decodeGrant(grant + '\0'));
  EXPECT_FALSE(decodeJson("{\"uid\":"));
  EXPECT_FALSE(decodeTapDescription("{}"));
  EXPECT_FALSE(decodeTapDescription("not json"));
}

}  // namespace
