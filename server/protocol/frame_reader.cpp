#include "server/protocol/frame_reader.h"

#include <cstdint>
#include <cstring>

#include "server/protocol/wire.h"

namespace audio_server::wire {

namespace {

constexpr std::size_t kKeptCapacity = 256U << 10;

}  // namespace

std::optional<std::string_view> FrameReader::next() {
  if (bad_) return std::nullopt;
  // Drop what earlier calls handed out once nothing points into it any more.
  if (consumed_ > 0 && (consumed_ == buffer_.size() || consumed_ > 65536)) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    // A large frame that has been served should not keep its memory.
    if (buffer_.empty() && buffer_.capacity() > kKeptCapacity) std::string().swap(buffer_);
  }
  const std::size_t available = buffer_.size() - consumed_;
  if (available < 4) return std::nullopt;
  const std::uint32_t length = bodyLength(std::string_view(buffer_.data() + consumed_, 4));
  if (length > kMaxBody) {
    bad_ = true;
    return std::nullopt;
  }
  if (available - 4 < length) return std::nullopt;
  const std::string_view body(buffer_.data() + consumed_ + 4, length);
  consumed_ += 4 + length;
  return body;
}

}  // namespace audio_server::wire
