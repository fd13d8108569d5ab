#pragma once
// A WAV file being recorded: 32-bit float (format 3, with a fact chunk) or
// 16-bit integer PCM, little-endian as the format wants. The header goes out
// first with empty sizes; finish() writes the real ones, so a file is valid
// once finished, whenever the recording stopped. Written here because the
// format is a fixed 44 to 58 bytes and libsndfile has no static library to
// put in the static tavrin-audio-server.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace audio_server::cli {

class WavWriter {
 public:
  enum class Encoding { float32, pcm16 };

  // nullptr with *error set when the file cannot be created.
  static std::unique_ptr<WavWriter> create(const std::string& path, std::uint32_t sampleRate,
                                           std::uint32_t channels, Encoding encoding, std::string* error);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Interleaved samples, whole frames; false on a write error or once the
  // file has reached the 4 GiB the format can describe.
  bool write(const float* samples, std::size_t count);
  // Writes the sizes and closes the file; false when that failed.
  bool finish();

 private:
  WavWriter(std::FILE* file, std::uint32_t channels, Encoding encoding);
  bool writeHeader();

  std::FILE* file_;
  std::uint32_t sampleRate_ = 0;
  std::uint32_t channels_;
  Encoding encoding_;
  std::uint64_t dataBytes_ = 0;
};

}  // namespace audio_server::cli
