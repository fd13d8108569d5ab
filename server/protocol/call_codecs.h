#pragma once
// The payloads of each call, request data and answer data, as both ends
// write and read them. Integers are in host byte order, like the frames.
//
// get                 answer: the property bytes (at most room)
// getSize             answer: u32 size
// set                 data: the property bytes
// has, settable       answer: u8 0|1
// getString           answer: the text (flag kHasValue when there is one)
// get/setTapDescription, createTap
//                     data/answer: a tap description as JSON text; createTap answers an object ID
// createAggregate     data: the description dictionary as JSON text; answer: u32 object ID
// addListener         answer: u32 listener ID
// ctl                 data: a JSON verb; answer: JSON text
// startStream         data: u8 StreamKind [, u8 1: a player takes its requests through a shared
//                     block, sent with the answer when the engine has one]; answer: StreamGrant
// readMany            data: u32 count, count x (u8 ReadKind, u32 object, u32 selector, u32 scope,
//                     u32 element, u32 room); answer: u32 reads answered, then per answer
//                     (i32 status, u32 flags, u32 length, bytes), as the single calls answer
//
// Each decoder takes the whole payload and answers nullopt unless it is
// exactly one well-formed value.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/wire.h"
#include "server/stream_kind.h"
#include "server/vocabulary.h"

namespace audio_server::wire {

// The answer to startStream: the stream and the device's format.
struct StreamGrant {
  std::uint32_t stream = 0;
  double sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t periodFrames = 0;
};

// u32 answers: getSize, createTap, createAggregate, addListener.
std::string encodeU32(std::uint32_t value);
std::optional<std::uint32_t> decodeU32(std::string_view data);

// u8 answers: has, settable.
std::string encodeFlag(bool value);
std::optional<bool> decodeFlag(std::string_view data);

struct StreamWish {
  StreamKind kind = StreamKind::play;
  bool shared = false;
};

std::string encodeStreamKind(StreamKind kind, bool shared = false);
std::optional<StreamWish> decodeStreamWish(std::string_view data);
std::optional<StreamKind> decodeStreamKind(std::string_view data);

std::string encodeGrant(const StreamGrant& grant);
std::optional<StreamGrant> decodeGrant(std::string_view data);

// One read of a readMany call: what a get, getSize or getString call would
// ask. sizedGet is a getSize followed, when it succeeds with at least one
// whole unit (`room` is the unit), by a get of the whole units' bytes: the
// read whose room depends on the size, answered in the same trip.
enum class ReadKind : std::uint8_t { get = 1, getSize, getString, sizedGet };

struct PropertyRead {
  ReadKind kind = ReadKind::get;
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  std::uint32_t room = 0;  // get: the bytes the caller can take; sizedGet: the unit (at least 1)
};

// The room of the get that follows a sizedGet's getSize answer; 0 when none follows.
std::uint32_t roomAfterSize(const Response& sizeAnswer, std::uint32_t unit);

std::string encodeReads(const std::vector<PropertyRead>& reads);
std::optional<std::vector<PropertyRead>> decodeReads(std::string_view data);

// The answers of the first `readsAnswered` reads (a sizedGet has one or two);
// only seq is not carried.
struct ReadAnswers {
  std::uint32_t readsAnswered = 0;
  std::vector<Response> answers;
};
std::string encodeAnswers(const ReadAnswers& answers);
std::optional<ReadAnswers> decodeAnswers(std::string_view data);

std::string encodeTapDescription(const TapDescription& description);
// nullopt unless the text is JSON with every key of the right type.
std::optional<TapDescription> decodeTapDescription(std::string_view data);

// JSON payloads: the aggregate description dictionary, ctl requests and answers.
// Invalid UTF-8 is written with U+FFFD in its place. A value nested deeper
// than kMaxJsonDepth arrays and objects is refused like malformed text; ours
// nest three deep.
inline constexpr std::size_t kMaxJsonDepth = 64;
std::string encodeJson(const nlohmann::json& value);
std::optional<nlohmann::json> decodeJson(std::string_view data);

}  // namespace audio_server::wire
