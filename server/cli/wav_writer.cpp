/*
 * Turns interleaved float samples into a WAV file, converting them to 16-bit integers when asked.
 * The header is written twice by the same code: at creation with a data size of 0, and at the end
 * over the same bytes with the size counted in dataBytes_. Samples are appended in between, so
 * nothing may move the file position until the end. A null file_ means finished, after which
 * writes fail.
 */
#include "server/cli/wav_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace audio_server::cli {

namespace {

constexpr std::uint16_t kFormatPCM = 1;
constexpr std::uint16_t kFormatFloat = 3;
// The RIFF size field counts everything after itself in 32 bits.
constexpr std::uint64_t kMaxData = std::numeric_limits<std::uint32_t>::max() - 64;

// Lowest byte first whatever the host's byte order: 0x1234 becomes 0x34, 0x12.
void put16(std::string& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::unique_ptr<WavWriter> WavWriter::create(const std::string& path, std::uint32_t sampleRate,
                                             std::uint32_t channels, Encoding encoding, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The writer owns the file from here, so the failure return below closes it through the
  // destructor.
  std::unique_ptr<WavWriter> writer(new WavWriter(file, channels, encoding));
  writer->sampleRate_ = sampleRate;
  if (!writer->writeHeader()) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return writer;
}

WavWriter::WavWriter(std::FILE* file, std::uint32_t channels, Encoding encoding)
    : file_(file), channels_(channels), encoding_(encoding) {}

WavWriter::~WavWriter() {
  if (file_ != nullptr) finish();
}

bool WavWriter::writeHeader() {
  const bool isFloat = encoding_ == Encoding::float32;
  const std::uint16_t bytesPerSample = isFloat ? 4 : 2;
  const auto frames = static_cast<std::uint32_t>(dataBytes_ / (std::uint64_t{bytesPerSample} * channels_));
  std::string header;
  header += "RIFF";
  // fmt: 16 bytes for PCM; 18 (with an empty extension) for float, which also needs a fact chunk.
  const std::uint32_t fmtSize = isFloat ? 18 : 16;
  const std::uint32_t factChunk = isFloat ? 12 : 0;
  // Counts what follows this field: 50 bytes plus the data for float, 36 plus the data for PCM.
  // kMaxData leaves 64 bytes for this, so the sum fits.
  put32(header, static_cast<std::uint32_t>(4 + (8 + fmtSize) + factChunk + 8 + dataBytes_));
  header += "WAVE";
  header += "fmt ";
  put32(header, fmtSize);
  put16(header, isFloat ? kFormatFloat : kFormatPCM);
  put16(header, static_cast<std::uint16_t>(channels_));
  put32(header, sampleRate_);
  put32(header, sampleRate_ * channels_ * bytesPerSample);
  put16(header, static_cast<std::uint16_t>(channels_ * bytesPerSample));
  put16(header, static_cast<std::uint16_t>(8 * bytesPerSample));
  if (isFloat) {
    put16(header, 0);
    header += "fact";
    put32(header, 4);
    put32(header, frames);
  }
  header += "data";
  put32(header, static_cast<std::uint32_t>(dataBytes_));
  // The header's length depends only on the encoding, so the second writing covers the first
  // exactly and leaves the samples alone.
  return std::fseek(file_, 0, SEEK_SET) == 0 &&
         std::fwrite(header.data(), 1, header.size(), file_) == header.size();
}

bool WavWriter::write(const float* samples, std::size_t count) {
  if (file_ == nullptr) return false;
  const std::size_t bytesPerSample = encoding_ == Encoding::float32 ? 4 : 2;
  // Checked before anything is written, so a block that would pass the limit is refused whole.
  if (dataBytes_ + count * bytesPerSample > kMaxData) return false;
  std::string bytes;
  bytes.reserve(count * bytesPerSample);
  for (std::size_t i = 0; i < count; ++i) {
    if (encoding_ == Encoding::float32) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &samples[i], 4);
      put32(bytes, bits);
    } else {
      // NaN is replaced first because clamp would let it through to lrint. 1.0 becomes 32767, -1.0
      // becomes -32767, and 2.0 is cut to 32767.
      const float clamped = std::clamp(std::isnan(samples[i]) ? 0.0F : samples[i], -1.0F, 1.0F);
      put16(bytes, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(clamped * 32767.0F))));
    }
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return false;
  dataBytes_ += bytes.size();
  return true;
}

bool WavWriter::finish() {
  if (file_ == nullptr) return false;
  const bool written = writeHeader() && std::fseek(file_, 0, SEEK_END) == 0;
  // Closed even when the header failed, and file_ is then cleared so that the destructor does not
  // finish twice.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return written && closed;
}

}  // namespace audio_server::cli
