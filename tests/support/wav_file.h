/*
 * Loads a whole WAV file into memory and walks its chunks, turning the sample data into floats.
 * Inconsistencies are reported as test failures rather than exceptions, and the caller still gets
 * whatever was read up to that point. The fmt chunk has to precede the data chunk, because its
 * format and sample width decide how the data is decoded.
 */
#pragma once
// Reads back a WAV file (as tavrin-audio-server or pw-record writes it), checking its chunks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

struct WavFile {
  std::uint16_t format = 0;  // 1 integer PCM, 3 float
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  // Stays 0 without a fact chunk; compared with the samples only for float files.
  std::uint32_t factFrames = 0;
  std::vector<float> samples;  // as -1..1
};

// Needs at + 3 inside b. The unsigned char casts stop bytes from 0x80 up being sign-extended: 44
// AC 00 00 gives 0xAC44, which is 44100.
inline std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
inline std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                            << 8);
}

// Adds a failure for every size or field that does not hold together.
inline WavFile readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WavFile wav;
  // 44 bytes is the smallest complete layout: 12 for the RIFF header, 24 for a 16-byte fmt chunk
  // with its header, and 8 for the header of an empty data chunk.
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    ADD_FAILURE() << path << " is no RIFF/WAVE file (" << b.size() << " bytes)";
    return wav;
  }
  // The RIFF size leaves out the first eight bytes, the tag and the size field itself.
  EXPECT_EQ(le32(b, 4), b.size() - 8) << "RIFF size";
  std::size_t at = 12;
  std::uint16_t blockAlign = 0;
  bool sawData = false;
  while (at + 8 <= b.size()) {
    const std::string id = b.substr(at, 4);
    const std::uint32_t size = le32(b, at + 4);
    const std::size_t body = at + 8;
    if (body + size > b.size()) {
      ADD_FAILURE() << "chunk '" << id << "' runs past the end";
      return wav;
    }
    if (id == "fmt ") {
      wav.format = le16(b, body);
      wav.channels = le16(b, body + 2);
      wav.rate = le32(b, body + 4);
      const std::uint32_t byteRate = le32(b, body + 8);
      blockAlign = le16(b, body + 12);
      wav.bits = le16(b, body + 14);
      // For example, 2 channels of 16 bits make 4 bytes per frame, and at 48000 Hz a byte rate of
      // 192000.
      EXPECT_EQ(blockAlign, wav.channels * wav.bits / 8);
      EXPECT_EQ(byteRate, wav.rate * blockAlign);
      // Formats other than integer PCM add a two-byte extension length, hence 18.
      EXPECT_EQ(size, wav.format == 1 ? 16U : 18U) << "fmt size";
    } else if (id == "fact") {
      wav.factFrames = le32(b, body);
    } else if (id == "data") {
      sawData = true;
      EXPECT_EQ(body + size, b.size()) << "the data chunk is the file's last";
      // A zero sample width in a broken header must not loop forever.
      const std::size_t step = std::max<std::size_t>(wav.bits / 8U, 1);
      // Steps one sample at a time, 2 bytes for 16 bits; an incomplete sample at the end is left
      // out.
      for (std::size_t s = body; s + step <= body + size; s += step) {
        if (wav.format == 3) {
          const std::uint32_t bits = le32(b, s);
          float v;
          std::memcpy(&v, &bits, 4);
          wav.samples.push_back(v);
        } else {
          // 32767 becomes exactly 1.0.
          wav.samples.push_back(static_cast<std::int16_t>(le16(b, s)) / 32767.0F);
        }
      }
      // Guards the modulo against a zero or missing block size.
      if (blockAlign != 0) {
        EXPECT_EQ(size % blockAlign, 0U) << "whole frames";
      }
    }
    // Chunks start at even offsets and the padding byte is not counted in size: a 3-byte body
    // advances by 12 in all.
    at = body + size + (size & 1);
  }
  EXPECT_TRUE(sawData) << "no data chunk";
  if (wav.format == 3 && wav.channels != 0) {
    // Samples are interleaved, so 960 of them in 2 channels are 480 frames.
    EXPECT_EQ(wav.factFrames, wav.samples.size() / wav.channels) << "fact frames";
  }
  return wav;
}

}  // namespace testsupport
