#include "server/protocol/call_codecs.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "server/protocol/tap_description_codec.h"

namespace audio_server::wire {

namespace {

template <class T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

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

std::string encodeStreamKind(StreamKind kind, bool shared) {
  std::string out(1, static_cast<char>(kind));
  if (shared) out.push_back(1);
  return out;
}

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

std::optional<StreamGrant> decodeGrant(std::string_view data) {
  StreamGrant grant;
  if (!take(data, grant.stream) || !take(data, grant.sampleRate) || !take(data, grant.channels) ||
      !take(data, grant.periodFrames) || !data.empty()) {
    return std::nullopt;
  }
  return grant;
}

std::string encodeTapDescription(const TapDescription& description) {
  return encodeJson(tapDescriptionToJson(description));
}

std::optional<TapDescription> decodeTapDescription(std::string_view data) {
  const auto json = decodeJson(data);
  return json ? tapDescriptionFromJson(*json) : std::nullopt;
}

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
    tooDeep = tooDeep || (opens && outer >= static_cast<int>(kMaxJsonDepth));
    return !tooDeep;
  };
  auto value = nlohmann::json::parse(data, bounded, false);
  if (tooDeep || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace audio_server::wire
