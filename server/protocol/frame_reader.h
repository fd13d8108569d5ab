#pragma once
// Cuts a byte stream into frame bodies.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace audio_server::wire {

class FrameReader {
 public:
  void append(const char* bytes, std::size_t n) { buffer_.append(bytes, n); }

  // The next whole body, valid until the next append or next; nullopt when
  // incomplete.
  // A length over the limit makes the stream bad for good.
  std::optional<std::string_view> next();
  bool bad() const { return bad_; }
  bool empty() const { return buffer_.size() == consumed_; }
  // Bytes received but not yet handed out as frames.
  std::string_view unconsumed() const { return std::string_view(buffer_).substr(consumed_); }

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool bad_ = false;
};

}  // namespace audio_server::wire
