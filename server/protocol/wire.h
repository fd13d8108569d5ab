#pragma once
// Frames between audio-system clients and the server. Both ends are on the
// same host, so integers travel in host byte order.
//
// frame  := u32 bodyLength, body
// body   := u8 type, u8 version, u16 0, payload
// request      := u32 seq, u16 call, u16 0, u32 object, u32 selector, u32 scope,
//                 u32 element, u32 room, u32 qualifierLength, qualifier,
//                 u32 dataLength, data
// response     := u32 seq, i32 status, u32 flags, data (the rest)
// notification := u32 listenerId
// audio        := u32 stream, u64 sampleTime, float32 samples (interleaved, the rest)
// render       := u32 stream, u64 sampleTime, u32 frames (the server asks a player)
// streamEnd    := u32 stream, i32 status (the server ends a stream, then closes the connection)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/vocabulary.h"

namespace audio_server::wire {

inline constexpr std::uint8_t kVersion = 1;
// Larger frames are refused; a peer sending one is dropped.
inline constexpr std::uint32_t kMaxBody = 4U << 20;
// The most a response can carry after its header and still be one frame.
inline constexpr std::uint32_t kMaxResponseData = kMaxBody - 16;
// No property is larger; a bigger room is a confused or hostile client.
inline constexpr std::uint32_t kMaxRoom = 1U << 20;

enum class FrameType : std::uint8_t {
  request = 1,
  response = 2,
  notification = 3,
  audio = 4,
  render = 5,
  streamEnd = 6,
};

enum class Call : std::uint16_t {
  get = 1,
  getSize,
  set,
  has,
  settable,
  getString,
  getTapDescription,
  setTapDescription,
  createTap,
  destroyTap,
  createAggregate,
  destroyAggregate,
  addListener,
  ctl,          // data: a JSON verb; answer: JSON text
  startStream,  // object: device (0: default output); payloads: call_codecs.h
  stopStream,   // object: the stream
  readMany,     // data: property reads; answer: theirs, in order (call_codecs.h)
};
inline constexpr Call kLastCall = Call::readMany;

// Response flag: a string or description value came with the answer.
inline constexpr std::uint32_t kHasValue = 1;

struct Request {
  std::uint32_t seq = 0;
  Call call = Call::get;
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  std::uint32_t room = 0;  // bytes the caller can take (get)
  std::string qualifier;
  std::string data;
};

struct Response {
  std::uint32_t seq = 0;
  OSStatus status = 0;
  std::uint32_t flags = 0;
  std::string data;
};

struct Notification {
  std::uint32_t listenerId = 0;
};

struct AudioFrame {
  std::uint32_t stream = 0;
  std::uint64_t sampleTime = 0;
  std::vector<float> samples;
};

struct RenderRequest {
  std::uint32_t stream = 0;
  std::uint64_t sampleTime = 0;
  std::uint32_t frames = 0;
};

// The server ended a stream: status kAudioHardwareBadDeviceError ('!dev')
// when its device is gone or dead, kAudioFormatUnsupportedDataFormatError
// ('fmt?') when the device's nominal rate or stream layout changed.
struct StreamEnd {
  std::uint32_t stream = 0;
  OSStatus status = 0;
};

// Each encoder appends one whole frame, length prefix included.
void encode(const Request& request, std::string& out);
void encode(const Response& response, std::string& out);
void encode(const Notification& notification, std::string& out);
void encode(const AudioFrame& frame, std::string& out);
void encodeAudio(std::uint32_t stream, std::uint64_t sampleTime, const float* samples, std::size_t count,
                 std::string& out);
void encode(const RenderRequest& request, std::string& out);
void encode(const StreamEnd& end, std::string& out);

// The body length announced by a frame's first 4 bytes (prefix holds at least 4).
std::uint32_t bodyLength(std::string_view prefix);

// Body without the length prefix; nullopt when malformed.
std::optional<FrameType> frameType(std::string_view body);
std::optional<Request> decodeRequest(std::string_view body);
std::optional<Response> decodeResponse(std::string_view body);
std::optional<Notification> decodeNotification(std::string_view body);
std::optional<AudioFrame> decodeAudio(std::string_view body);
std::optional<RenderRequest> decodeRender(std::string_view body);
std::optional<StreamEnd> decodeStreamEnd(std::string_view body);

}  // namespace audio_server::wire
