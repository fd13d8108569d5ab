// Whatever bytes a peer sends, the frame reader and the decoders either
// refuse them or produce values whose encoding decodes to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/protocol/frame_reader.h"
#include "sim/protocol/wire.h"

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
  sim::wire::encode(*value, once);
  const auto again = decode(std::string_view(once).substr(4));
  require(again.has_value());
  std::string twice;
  sim::wire::encode(*again, twice);
  require(once == twice);
}

void checkBody(std::string_view body) {
  roundTrip(body, sim::wire::decodeRequest);
  roundTrip(body, sim::wire::decodeResponse);
  roundTrip(body, sim::wire::decodeNotification);
  roundTrip(body, sim::wire::decodeAudio);
  roundTrip(body, sim::wire::decodeRender);
  roundTrip(body, sim::wire::decodeStreamEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::wire::FrameReader reader;
  // In two pieces, as a socket may deliver them.
  const std::size_t half = size / 2;
  reader.append(reinterpret_cast<const char*>(data), half);
  while (auto body = reader.next()) checkBody(*body);
  reader.append(reinterpret_cast<const char*>(data) + half, size - half);
  while (auto body = reader.next()) checkBody(*body);
  return 0;
}
