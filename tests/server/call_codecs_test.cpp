/*
 * Checks the codecs that turn the arguments and answers of client calls into byte strings and
 * back. Valid values must come back equal after an encode and a decode, while a payload that is
 * short, long or out of range must give an empty result instead of a partial one. The malformed
 * inputs are mostly made by altering a valid encoding, so each differs from an accepted payload in
 * one respect. The last test covers the rule that turns a reported size into the room for the get
 * that follows it.
 */
#include "server/protocol/call_codecs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using namespace audio_server::wire;

TEST(CallCodecs, AnswersRoundTrip) {
  // The four bytes all differ and the top bit is set, so swapped bytes or a sign extension would
  // change the result.
  EXPECT_EQ(decodeU32(encodeU32(0xDEADBEEF)), 0xDEADBEEFU);
  EXPECT_EQ(decodeFlag(encodeFlag(true)), true);
  EXPECT_EQ(decodeFlag(encodeFlag(false)), false);
  EXPECT_EQ(decodeStreamKind(encodeStreamKind(audio_server::StreamKind::record)), audio_server::StreamKind::record);
  EXPECT_EQ(decodeStreamKind(encodeStreamKind(audio_server::StreamKind::play)), audio_server::StreamKind::play);
  // The second argument adds the shared marker to a player's kind; without it the same kind
  // decodes with shared false, as checked below.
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
  // Four bytes long, so the cases are empty, one byte short and one byte over.
  const std::string u32 = encodeU32(5);
  for (const std::string& bad : {std::string(), u32.substr(0, 3), u32 + "x"}) {
    EXPECT_FALSE(decodeU32(bad)) << bad.size();
  }
  // Flags and stream kinds are both a single byte of 0 or 1, which makes the same three inputs
  // wrong for both: no byte, a value of 2, and two bytes that are each valid alone.
  for (const std::string& bad : {std::string(), std::string("\2"), std::string(2, '\1')}) {
    EXPECT_FALSE(decodeFlag(bad)) << bad.size();
    EXPECT_FALSE(decodeStreamKind(bad)) << bad.size();
  }
  // Only a player asks for a shared block, with the one marker.
  for (const std::string& bad : {std::string("\0\2", 2), std::string("\0\1\1", 3), std::string("\1\1", 2)}) {
    // In turn: a player with an unknown marker, a player with a byte after the marker, and a
    // recorder with a marker. The lengths are spelled out because a string built from a bare
    // literal would stop at the leading zero byte.
    EXPECT_FALSE(decodeStreamWish(bad)) << bad.size();
  }
  const std::string grant = encodeGrant({1, 48000.0, 2, 480});
  EXPECT_FALSE(decodeGrant(grant.substr(0, grant.size() - 1)));
  // The extra byte is a zero, which must count towards the length like any other.
  EXPECT_FALSE(decodeGrant(grant + '\0'));
  EXPECT_FALSE(decodeJson("{\"uid\":"));
  // Well-formed JSON is not enough: an empty object lacks the fields of a description.
  EXPECT_FALSE(decodeTapDescription("{}"));
  EXPECT_FALSE(decodeTapDescription("not json"));
}

// Nesting as deep as kMaxJsonDepth arrays or objects is read, one more level is
// refused, however far the text goes on (the 150,000-deep one ended a server).
TEST(CallCodecs, JSONNestedBeyondTheBoundIsRefused) {
  // Two levels give [[1]] or {"k":{"k":1}}; the number in the middle is not a level of its own.
  // The text is always balanced, so a refusal can only come from its depth.
  const auto nested = [](std::size_t levels, bool objects) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += objects ? R"({"k":)" : "[";
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return text;
  };
  // The bound itself and one past it pin down the exact limit, and the last row shows that far
  // deeper text is refused in the same way.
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
  // Starts at 1 because the opening text already holds one element: 1 + 49,999 = 50,000 elements,
  // nested only two deep.
  for (int i = 1; i < 50000; ++i) wide += ",[1]";
  const auto read = decodeJson(wide + "]");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 50000U);
}

TEST(CallCodecs, ReadsAndTheirAnswersRoundTrip) {
  // The last field is the room for the value in a get, but the size of one unit in a sizedGet,
  // where the room is worked out from the size found.
  const std::vector<PropertyRead> reads{
      {ReadKind::get, 2, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0}, 8},
      {ReadKind::getSize, 1, {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0}, 0},
      {ReadKind::getString, 3, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0}, 0},
      {ReadKind::sizedGet,
       4,
       {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, 0},
       1}};
  const auto decoded = decodeReads(encodeReads(reads));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ((*decoded)[i].kind, reads[i].kind);
    EXPECT_EQ((*decoded)[i].object, reads[i].object);
    EXPECT_EQ((*decoded)[i].address.mSelector, reads[i].address.mSelector);
    EXPECT_EQ((*decoded)[i].address.mScope, reads[i].address.mScope);
    EXPECT_EQ((*decoded)[i].room, reads[i].room);
  }
  // An empty list is a valid message. The fallback holds one element, so a refused decode would
  // give a size of 1 and fail, not pass as empty.
  EXPECT_EQ(decodeReads(encodeReads({})).value_or(std::vector<PropertyRead>{{}}).size(), 0U);

  ReadAnswers answers;
  // Deliberately not the number of answers, which is three, so the two counts have to travel
  // separately.
  answers.readsAnswered = 2;
  answers.answers.push_back({0, 0, 0, "12345678"});
  answers.answers.push_back({0, kAudioHardwareBadObjectError, 0, ""});
  // A zero byte inside the data shows that its length is carried and that no terminator ends it.
  answers.answers.push_back({0, 0, 0, std::string("a\0b", 3)});
  answers.answers.back().flags = kHasValue;
  const auto back = decodeAnswers(encodeAnswers(answers));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->readsAnswered, 2U);
  ASSERT_EQ(back->answers.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->answers[i].status, answers.answers[i].status);
    EXPECT_EQ(back->answers[i].flags, answers.answers[i].flags);
    EXPECT_EQ(back->answers[i].data, answers.answers[i].data);
  }
}

TEST(CallCodecs, MalformedReadsAndAnswersAreRefused) {
  const std::string one = encodeReads({{ReadKind::get, 2, {}, 8}});
  std::string badKind = one;
  // The count takes the first four bytes, so index 4 is where the first read's kind begins.
  badKind[4] = 9;
  // A unit of 0 is refused because a size can't be split into units of nothing.
  std::string noUnit = encodeReads({{ReadKind::sizedGet, 2, {}, 0}});
  std::string countTooHigh = one;
  // Claims more reads than the single one that follows, so the decoder would run off the end if it
  // trusted the count.
  countTooHigh[0] = 2;
  for (const std::string& data : {std::string(), one.substr(0, one.size() - 1), one + "x", badKind, noUnit,
                                  countTooHigh, std::string("\xff\xff\xff\xff", 4)}) {
    EXPECT_FALSE(decodeReads(data)) << data.size();
  }
  ReadAnswers answers;
  answers.answers.push_back({0, 0, 0, "1234"});
  const std::string encoded = encodeAnswers(answers);
  EXPECT_FALSE(decodeAnswers(encoded.substr(0, encoded.size() - 1)));
  EXPECT_FALSE(decodeAnswers("abc"));
}

// The room is the size rounded down to whole units: 10 bytes in units of 4 give 8, and 3 bytes
// give 0 since not even one unit fits. A failed size call gives 0 whatever its data says.
TEST(CallCodecs, TheGetAfterASizeTakesWholeUnits) {
  const struct {
    OSStatus status;
    std::uint32_t size;
    std::uint32_t unit;
    std::uint32_t room;
  } cases[] = {
      {0, 10, 4, 8}, {0, 3, 4, 0}, {0, 0, 1, 0}, {0, 7, 1, 7}, {kAudioHardwareUnknownPropertyError, 8, 4, 0}};
  for (const auto& c : cases) {
    Response size;
    size.status = c.status;
    // Filled in for the failed row too, where a size of 8 would give a room of 8 if the status
    // were not looked at.
    size.data = encodeU32(c.size);
    EXPECT_EQ(roomAfterSize(size, c.unit), c.room) << c.size << " in units of " << c.unit;
  }
}

}  // namespace
