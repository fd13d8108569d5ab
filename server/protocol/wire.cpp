/*
 * Writes and reads the frames of the protocol: a 4-byte length, a 4-byte header with type and
 * version, then the payload. Encoders append to the caller's string through begin, the put helpers
 * and finish. Decoders take a body without its length, check the header with payload and walk the
 * fields with a Cursor. Numbers are copied in the host's byte order, so both ends must share it,
 * and each encoder must keep the same field order as its decoder.
 */
#include "server/protocol/wire.h"

#include <cstring>

namespace audio_server::wire {

namespace {

void put32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
void put64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

// A 32-bit count comes before the bytes, so "abc" takes 7 bytes; Cursor::bytes reads this form.
void putBytes(std::string& out, std::string_view bytes) {
  put32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

// Reserves the length prefix and writes the common body header.
std::size_t begin(std::string& out, FrameType type) {
  // An offset rather than a pointer, because later appends may move the string's storage.
  const std::size_t start = out.size();
  put32(out, 0);
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(kVersion));
  // Two zero bytes fill the header up to four; payload skips them without looking.
  put16(out, 0);
  return start;
}

// Patches the length once the body is complete, leaving out the prefix itself. A notification adds
// 4 + 4 + 4 = 12 bytes, so its length is 8. Measuring from start lets several frames follow one
// another in the same string.
void finish(std::string& out, std::size_t start) {
  const auto body = static_cast<std::uint32_t>(out.size() - start - 4);
  std::memcpy(out.data() + start, &body, 4);
}

// Takes fields off the front of a view it does not own, so the body must outlive it. A read that
// runs short returns false, which lets decoders chain reads with || and stop at the first missing
// field.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}

  bool u32(std::uint32_t& v) { return raw(&v, 4); }
  bool u16(std::uint16_t& v) { return raw(&v, 2); }
  bool u64(std::uint64_t& v) { return raw(&v, 8); }
  bool f64(double& v) { return raw(&v, 8); }
  bool bytes(std::string& v) {
    std::uint32_t n = 0;
    // The count is checked against what is left before anything is assigned, so a huge claimed
    // length allocates nothing.
    if (!u32(n) || n > rest_.size()) return false;
    v.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }
  std::string_view rest() const { return rest_; }
  bool atEnd() const { return rest_.empty(); }

 private:
  bool raw(void* v, std::size_t n) {
    if (rest_.size() < n) return false;
    // memcpy rather than a pointer cast, since fields can start at any alignment.
    std::memcpy(v, rest_.data(), n);
    rest_.remove_prefix(n);
    return true;
  }
  std::string_view rest_;
};

// Checks the common header and returns the payload.
std::optional<std::string_view> payload(std::string_view body, FrameType want) {
  // The size test must come first, as it makes reading body[0] and body[1] valid. An empty payload
  // passes, and rejecting it is left to the decoder's reads.
  if (body.size() < 4 || static_cast<FrameType>(body[0]) != want ||
      static_cast<std::uint8_t>(body[1]) != kVersion) {
    return std::nullopt;
  }
  return body.substr(4);
}

}  // namespace

void encode(const Request& request, std::string& out) {
  const std::size_t start = begin(out, FrameType::request);
  put32(out, request.seq);
  put16(out, static_cast<std::uint16_t>(request.call));
  // Padding that brings the 16-bit call up to four bytes; decodeRequest reads it and ignores its
  // value.
  put16(out, 0);
  put32(out, request.object);
  put32(out, request.address.mSelector);
  put32(out, request.address.mScope);
  put32(out, request.address.mElement);
  put32(out, request.room);
  putBytes(out, request.qualifier);
  putBytes(out, request.data);
  finish(out, start);
}

void encode(const Response& response, std::string& out) {
  const std::size_t start = begin(out, FrameType::response);
  put32(out, response.seq);
  put32(out, static_cast<std::uint32_t>(response.status));
  put32(out, response.flags);
  // No count is written: the data runs to the end of the body, so it has to stay the last field.
  out.append(response.data);
  finish(out, start);
}

void encode(const Notification& notification, std::string& out) {
  const std::size_t start = begin(out, FrameType::notification);
  put32(out, notification.listenerId);
  finish(out, start);
}

void encode(const AudioFrame& frame, std::string& out) {
  encodeAudio(frame.stream, frame.sampleTime, frame.samples.data(), frame.samples.size(), out);
}

// Takes a bare pointer and count, so samples can be encoded straight from a buffer without
// building an AudioFrame. count is in floats over all channels, not in frames.
void encodeAudio(std::uint32_t stream, std::uint64_t sampleTime, const float* samples, std::size_t count,
                 std::string& out) {
  const std::size_t start = begin(out, FrameType::audio);
  put32(out, stream);
  put64(out, sampleTime);
  out.append(reinterpret_cast<const char*>(samples), count * sizeof(float));
  finish(out, start);
}

void encode(const RenderRequest& request, std::string& out) {
  const std::size_t start = begin(out, FrameType::render);
  put32(out, request.stream);
  put64(out, request.sampleTime);
  put32(out, request.frames);
  finish(out, start);
}

void encode(const StreamEnd& end, std::string& out) {
  const std::size_t start = begin(out, FrameType::streamEnd);
  put32(out, end.stream);
  put32(out, static_cast<std::uint32_t>(end.status));
  finish(out, start);
}

std::optional<AudioFrame> decodeAudio(std::string_view body) {
  const auto p = payload(body, FrameType::audio);
  if (!p) return std::nullopt;
  Cursor c(*p);
  AudioFrame frame;
  // What follows the 12 bytes of stream and time must be whole floats: 2048 bytes give 512
  // samples, while 10 bytes are refused. No samples at all is valid.
  if (!c.u32(frame.stream) || !c.u64(frame.sampleTime) || c.rest().size() % sizeof(float) != 0) {
    return std::nullopt;
  }
  frame.samples.resize(c.rest().size() / sizeof(float));
  // An empty vector has no storage to copy into.
  if (!frame.samples.empty()) std::memcpy(frame.samples.data(), c.rest().data(), c.rest().size());
  return frame;
}

std::optional<RenderRequest> decodeRender(std::string_view body) {
  const auto p = payload(body, FrameType::render);
  if (!p) return std::nullopt;
  Cursor c(*p);
  RenderRequest request;
  // atEnd refuses trailing bytes, so the payload must be exactly 4 + 8 + 4 = 16 bytes.
  if (!c.u32(request.stream) || !c.u64(request.sampleTime) || !c.u32(request.frames) || !c.atEnd()) {
    return std::nullopt;
  }
  return request;
}

std::optional<StreamEnd> decodeStreamEnd(std::string_view body) {
  const auto p = payload(body, FrameType::streamEnd);
  if (!p) return std::nullopt;
  Cursor c(*p);
  StreamEnd end;
  std::uint32_t status = 0;
  if (!c.u32(end.stream) || !c.u32(status) || !c.atEnd()) return std::nullopt;
  // The status travels as unsigned, and the cast brings the sign back: -50 is sent as 4294967246.
  end.status = static_cast<OSStatus>(status);
  return end;
}

// The prefix must hold at least 4 bytes, which is not checked here. The result is whatever the
// sender claimed; FrameReader::next compares it with kMaxBody before using it.
std::uint32_t bodyLength(std::string_view prefix) {
  std::uint32_t length = 0;
  std::memcpy(&length, prefix.data(), 4);
  return length;
}

// Lets a receiver choose the decoder before decoding. The range test relies on the frame types
// being numbered without gaps from request to streamEnd, so a type added outside that range would
// be refused here.
std::optional<FrameType> frameType(std::string_view body) {
  if (body.size() < 4 || static_cast<std::uint8_t>(body[1]) != kVersion) return std::nullopt;
  const auto type = static_cast<FrameType>(body[0]);
  if (type < FrameType::request || type > FrameType::streamEnd) return std::nullopt;
  return type;
}

std::optional<Request> decodeRequest(std::string_view body) {
  const auto p = payload(body, FrameType::request);
  if (!p) return std::nullopt;
  Cursor c(*p);
  Request r;
  std::uint16_t call = 0, pad = 0;
  if (!c.u32(r.seq) || !c.u16(call) || !c.u16(pad) || !c.u32(r.object) || !c.u32(r.address.mSelector) ||
      !c.u32(r.address.mScope) || !c.u32(r.address.mElement) || !c.u32(r.room) || !c.bytes(r.qualifier) ||
      !c.bytes(r.data) || !c.atEnd()) {
    return std::nullopt;
  }
  // Tested as a plain number before the cast, so r.call lies between get and kLastCall. A call
  // added after the last one needs kLastCall moved, or its requests are refused here.
  if (call < static_cast<std::uint16_t>(Call::get) || call > static_cast<std::uint16_t>(kLastCall)) {
    return std::nullopt;
  }
  r.call = static_cast<Call>(call);
  return r;
}

std::optional<Response> decodeResponse(std::string_view body) {
  const auto p = payload(body, FrameType::response);
  if (!p) return std::nullopt;
  Cursor c(*p);
  Response r;
  std::uint32_t status = 0;
  // There is no atEnd test, because whatever follows the flags is the data, possibly empty.
  if (!c.u32(r.seq) || !c.u32(status) || !c.u32(r.flags)) return std::nullopt;
  r.status = static_cast<OSStatus>(status);
  r.data.assign(c.rest());
  return r;
}

std::optional<Notification> decodeNotification(std::string_view body) {
  const auto p = payload(body, FrameType::notification);
  if (!p) return std::nullopt;
  Cursor c(*p);
  Notification n;
  if (!c.u32(n.listenerId) || !c.atEnd()) return std::nullopt;
  return n;
}

}  // namespace audio_server::wire
