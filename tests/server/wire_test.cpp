/*
 * Encodes messages into frames and decodes them again, hands damaged bodies to the decoders, and
 * cuts a byte stream back into frames. encode appends a length and a body to a string, so several
 * frames can follow one another in it. The decoders take the body alone, which body() cuts out,
 * while FrameReader finds the lengths itself and yields bodies that can go straight to a decoder.
 */
#include "server/protocol/wire.h"

#include <gtest/gtest.h>

#include "server/protocol/frame_reader.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using namespace audio_server::wire;

// Skips the four-byte length. The result is a view into frame, so the string has to outlive it and
// stay unchanged.
std::string_view body(const std::string& frame) { return std::string_view(frame).substr(4); }

TEST(Wire, RequestsResponsesNotificationsAndStreamEndsRoundTrip) {
  Request request;
  request.seq = 9;
  request.call = Call::getString;
  request.object = 77;
  request.address = {fourcc("uid "), fourcc("outp"), 3};
  request.room = 40;
  // The explicit length keeps the leading zero byte, at which a plain C string would end; the data
  // with a zero inside, below, checks the same for responses.
  request.qualifier = std::string("\0\1", 2);
  request.data = "payload";
  std::string frame;
  encode(request, frame);
  const auto decoded = decodeRequest(body(frame));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->seq, 9U);
  EXPECT_EQ(decoded->call, Call::getString);
  EXPECT_EQ(decoded->object, 77U);
  EXPECT_EQ(decoded->address, request.address);
  EXPECT_EQ(decoded->room, 40U);
  EXPECT_EQ(decoded->qualifier, request.qualifier);
  EXPECT_EQ(decoded->data, "payload");

  std::string answer;
  encode(Response{9, -5, kHasValue, std::string("a\0b", 3)}, answer);
  const auto response = decodeResponse(body(answer));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, -5);
  EXPECT_EQ(response->flags, kHasValue);
  EXPECT_EQ(response->data, std::string("a\0b", 3));

  std::string end;
  encode(StreamEnd{5, fourccStatus("fmt?")}, end);
  EXPECT_EQ(frameType(body(end)), FrameType::streamEnd);
  EXPECT_EQ(body(end).size(), 12U);
  const auto ended = decodeStreamEnd(body(end));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->stream, 5U);
  // The four characters with the first in the top byte: 'f' is 0x66, 'm' 0x6d, 't' 0x74 and '?'
  // 0x3f.
  EXPECT_EQ(ended->status, 0x666d743f);
  // One byte short of the twelve is refused, not filled up.
  EXPECT_FALSE(decodeStreamEnd(body(end).substr(0, 11)));
  EXPECT_FALSE(decodeRender(body(end))) << "not a render request";

  std::string notice;
  encode(Notification{12}, notice);
  EXPECT_EQ(frameType(body(notice)), FrameType::notification);
  EXPECT_EQ(decodeNotification(body(notice))->listenerId, 12U);
}

TEST(Wire, MalformedBodiesAreRefused) {
  Request request;
  request.data = "abc";
  std::string frame;
  encode(request, frame);
  const std::string whole(body(frame));
  // A body has to be exactly as long as its fields say: one byte less or one more is refused.
  EXPECT_FALSE(decodeRequest(whole.substr(0, whole.size() - 1))) << "truncated data";
  EXPECT_FALSE(decodeRequest(whole + "x")) << "trailing bytes";
  std::string badCall = whole;
  badCall[8] = 99;  // the call field
  EXPECT_FALSE(decodeRequest(badCall));
  std::string badVersion = whole;
  badVersion[1] = 42;
  EXPECT_FALSE(decodeRequest(badVersion));
  EXPECT_FALSE(frameType(badVersion));
  EXPECT_FALSE(decodeResponse(whole)) << "a request is not a response";
  std::string hugeLength = whole;
  // The empty qualifier's length becomes 0x7f000000, about two billion, so the decoder must hold
  // it against the bytes that are left before it uses it.
  hugeLength[35] = '\x7f';  // the qualifier length's top byte
  EXPECT_FALSE(decodeRequest(hugeLength));
  EXPECT_FALSE(decodeNotification(""));
}

TEST(FrameReader, CutsAStreamArrivingInPiecesIntoFrames) {
  std::string stream;
  encode(Notification{1}, stream);
  encode(Notification{2}, stream);
  encode(Notification{3}, stream);
  FrameReader reader;
  std::vector<std::uint32_t> ids;
  for (char c : stream) {
    // One byte at a time splits the lengths and the bodies at each possible place; next() gives
    // nothing until a frame is complete.
    reader.append(&c, 1);
    while (auto frame = reader.next()) ids.push_back(decodeNotification(*frame)->listenerId);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(reader.empty());
}

TEST(FrameReader, AnOversizedLengthSpoilsTheStream) {
  FrameReader reader;
  // One byte over the limit. The length alone is enough to refuse the stream, with no body sent,
  // and bad() tells this from a frame that is merely incomplete.
  const std::uint32_t length = kMaxBody + 1;
  reader.append(reinterpret_cast<const char*>(&length), 4);
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.bad());
}

}  // namespace
