/*
 * Converts call payloads between C++ values and flat byte strings. The binary encoders append
 * field after field with put, and their decoders consume the same fields in the same order with
 * take, then refuse leftover bytes. The order of fields is therefore the format, and an encoder
 * and its decoder must change together. Tap descriptions travel as JSON text and go through
 * encodeJson and decodeJson, which bound nesting and tolerate bad UTF-8. The functions share no
 * state.
 */
#include "server/protocol/call_codecs.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "server/protocol/tap_description_codec.h"

namespace audio_server::wire {

namespace {

// Copies the value's bytes as they lie in memory, so it suits plain scalars only. A struct would
// bring its padding along, which is why records are written one field at a time.
template <class T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Consumes from the front of data. When too few bytes are left, both arguments stay untouched.
// memcpy is used because a field may start at an unaligned address.
template <class T>
bool take(std::string_view& data, T& value) {
  if (data.size() < sizeof value) return false;
  std::memcpy(&value, data.data(), sizeof value);
  data.remove_prefix(sizeof value);
  return true;
}

}  // namespace

std::string encodeU32(std::uint32_t value) {
  std::string out;
  put(out, value);
  return out;
}

std::optional<std::uint32_t> decodeU32(std::string_view data) {
  std::uint32_t value = 0;
  if (!take(data, value) || !data.empty()) return std::nullopt;
  return value;
}

std::string encodeFlag(bool value) { return std::string(1, value ? '\1' : '\0'); }

std::optional<bool> decodeFlag(std::string_view data) {
  if (data.size() != 1 || static_cast<std::uint8_t>(data[0]) > 1) return std::nullopt;
  return data[0] != 0;
}

// The second byte is left out when not shared; it is not sent as 0, which decodeStreamWish would
// refuse.
std::string encodeStreamKind(StreamKind kind, bool shared) {
  std::string out(1, static_cast<char>(kind));
  if (shared) out.push_back(1);
  return out;
}

// Three payloads are accepted: play alone, record alone, and play followed by 1.
std::optional<StreamWish> decodeStreamWish(std::string_view data) {
  if (data.empty() || data.size() > 2) return std::nullopt;
  const auto kind = static_cast<StreamKind>(data[0]);
  if (kind != StreamKind::play && kind != StreamKind::record) return std::nullopt;
  // Recorders' audio comes over the socket.
  if (data.size() == 2 && (data[1] != 1 || kind != StreamKind::play)) return std::nullopt;
  return StreamWish{kind, data.size() == 2};
}

std::optional<StreamKind> decodeStreamKind(std::string_view data) {
  const auto wish = decodeStreamWish(data);
  if (!wish) return std::nullopt;
  return wish->kind;
}

std::string encodeGrant(const StreamGrant& grant) {
  std::string out;
  put(out, grant.stream);
  put(out, grant.sampleRate);
  put(out, grant.channels);
  put(out, grant.periodFrames);
  return out;
}

// The fields take 4 + 8 + 4 + 4 = 20 bytes, and one byte more or less gives nullopt.
std::optional<StreamGrant> decodeGrant(std::string_view data) {
  StreamGrant grant;
  if (!take(data, grant.stream) || !take(data, grant.sampleRate) || !take(data, grant.channels) ||
      !take(data, grant.periodFrames) || !data.empty()) {
    return std::nullopt;
  }
  return grant;
}

// Rounds down to whole units: size 30 with unit 8 gives 30 - 6 = 24, and size 5 with unit 8 gives
// 0. A failed or malformed size answer also gives 0, as does a zero unit, which would otherwise
// divide by zero.
std::uint32_t roomAfterSize(const Response& sizeAnswer, std::uint32_t unit) {
  if (sizeAnswer.status != 0 || unit == 0) return 0;
  const auto size = decodeU32(sizeAnswer.data).value_or(0);
  return size - size % unit;
}

std::string encodeReads(const std::vector<PropertyRead>& reads) {
  std::string out;
  put(out, static_cast<std::uint32_t>(reads.size()));
  for (const auto& read : reads) {
    put(out, static_cast<std::uint8_t>(read.kind));
    put(out, read.object);
    put(out, read.address.mSelector);
    put(out, read.address.mScope);
    put(out, read.address.mElement);
    put(out, read.room);
  }
  return out;
}

std::optional<std::vector<PropertyRead>> decodeReads(std::string_view data) {
  std::uint32_t count = 0;
  // One kind byte and five u32 fields make 21 bytes a read, so a count of 2 must be followed by
  // exactly 42 bytes.
  constexpr std::size_t kReadBytes = 1 + 5 * sizeof(std::uint32_t);
  // The count is checked against the bytes before anything is reserved for it.
  if (!take(data, count) || data.size() != std::size_t{count} * kReadBytes) return std::nullopt;
  std::vector<PropertyRead> reads(count);
  // The results of take are ignored because the size check above already guarantees the bytes for
  // each read.
  for (auto& read : reads) {
    std::uint8_t kind = 0;
    take(data, kind);
    take(data, read.object);
    take(data, read.address.mSelector);
    take(data, read.address.mScope);
    take(data, read.address.mElement);
    take(data, read.room);
    // The range is tested on the raw byte before the cast and relies on ReadKind's values being
    // contiguous, 1 to 4. A kind added at the end has to move the upper bound.
    if (kind < static_cast<std::uint8_t>(ReadKind::get) ||
        kind > static_cast<std::uint8_t>(ReadKind::sizedGet))
      return std::nullopt;
    read.kind = static_cast<ReadKind>(kind);
    if (read.kind == ReadKind::sizedGet && read.room == 0) return std::nullopt;
  }
  return reads;
}

// The number of answers is not written. It can differ from readsAnswered because a sizedGet may
// give two, so the decoder reads answers until the data ends.
std::string encodeAnswers(const ReadAnswers& answers) {
  std::string out;
  put(out, answers.readsAnswered);
  for (const auto& answer : answers.answers) {
    put(out, answer.status);
    put(out, answer.flags);
    put(out, static_cast<std::uint32_t>(answer.data.size()));
    out.append(answer.data);
  }
  return out;
}

std::optional<ReadAnswers> decodeAnswers(std::string_view data) {
  ReadAnswers answers;
  if (!take(data, answers.readsAnswered)) return std::nullopt;
  while (!data.empty()) {
    Response answer;
    std::uint32_t length = 0;
    // The length is compared with what is left after the three fields were taken, so a length that
    // is too large is refused before any copying.
    if (!take(data, answer.status) || !take(data, answer.flags) || !take(data, length) ||
        length > data.size())
      return std::nullopt;
    answer.data.assign(data.substr(0, length));
    data.remove_prefix(length);
    answers.answers.push_back(std::move(answer));
  }
  return answers;
}

std::string encodeTapDescription(const TapDescription& description) {
  return encodeJson(tapDescriptionToJson(description));
}

std::optional<TapDescription> decodeTapDescription(std::string_view data) {
  const auto json = decodeJson(data);
  return json ? tapDescriptionFromJson(*json) : std::nullopt;
}

// Without the replace handler, dump throws on invalid UTF-8. The -1 keeps the text on one line.
std::string encodeJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> decodeJson(std::string_view data) {
  // The parser itself keeps its stack on the heap, but copying, comparing and
  // writing a value recurse: a deep one would end the process on its stack.
  bool tooDeep = false;
  const auto bounded = [&tooDeep](int outer, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    const bool opens = event == Event::object_start || event == Event::array_start;
    // The outermost array or object opens at outer 0, so 64 nested levels pass and the 65th,
    // opening at outer 64, sets the flag. Once set it stays set, and later events are rejected
    // too.
    tooDeep = tooDeep || (opens && outer >= static_cast<int>(kMaxJsonDepth));
    return !tooDeep;
  };
  // The last argument turns exceptions off; malformed text comes back as a discarded value, tested
  // below.
  auto value = nlohmann::json::parse(data, bounded, false);
  if (tooDeep || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace audio_server::wire
