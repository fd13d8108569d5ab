// Whatever bytes a peer sends, the frame reader and the decoders either
// refuse them or produce values whose encoding decodes to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/protocol/frame_reader.h"
#include "server/protocol/wire.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Encoding a decoded value and decoding that again is stable.
template <class Decode>
void roundTrip(std::string_view body, Decode decode) {
  const auto value = decode(body);
  if (!value) return;
  std::string once;
  audio_server::wire::encode(*value, once);
  const auto again = decode(std::string_view(once).substr(4));
  require(again.has_value());
  std::string twice;
  audio_server::wire::encode(*again, twice);
  require(once == twice);
}

void checkBody(std::string_view body) {
  roundTrip(body, audio_server::wire::decodeRequest);
  roundTrip(body, audio_server::wire::decodeResponse);
  roundTrip(body, audio_server::wire::decodeNotification);
  roundTrip(body, audio_server::wire::decodeAudio);
  roundTrip(body, audio_server::wire::decodeRender);
  roundTrip(body, audio_server::wire::decodeStreamEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  audio_server::wire::FrameReader reader;
  // In two pieces, as a socket may deliver them.
  const std::size_t half = size / 2;
  reader.append(reinterpret_cast<const char*>(data), half);
  while (auto body = reader.next()) checkBody(*body);
  reader.append(reinterpret_cast<const char*>(data) + half, size - half);
  while (auto body = reader.next()) checkBody(*body);
  return 0;
}
