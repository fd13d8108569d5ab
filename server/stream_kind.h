#pragma once
// Which way a stream's audio goes; its values travel on the wire as one byte.

#include <cstdint>

namespace audio_server {

enum class StreamKind : std::uint8_t { play = 0, record = 1 };

}  // namespace audio_server
