// Whatever a peer puts in a call's payload, each decoder either refuses it
// or yields a value that encodes back to bytes that decode to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "server/protocol/call_codecs.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

template <class Decode, class Encode>
void roundTrip(std::string_view data, Decode decode, Encode encode) {
  const auto value = decode(data);
  if (!value) return;
  const auto once = encode(*value);
  const auto again = decode(once);
  require(again.has_value());
  require(encode(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace audio_server::wire;
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  roundTrip(data, decodeU32, encodeU32);
  roundTrip(data, decodeFlag, encodeFlag);
  roundTrip(data, decodeStreamKind, [](audio_server::StreamKind kind) { return encodeStreamKind(kind); });
  roundTrip(data, decodeStreamWish,
            [](const StreamWish& wish) { return encodeStreamKind(wish.kind, wish.shared); });
  roundTrip(data, decodeGrant, encodeGrant);
  roundTrip(data, decodeTapDescription, encodeTapDescription);
  roundTrip(data, decodeJson, encodeJson);
  return 0;
}
