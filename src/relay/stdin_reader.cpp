/*
 * Feeds the ring from a descriptor until the input ends. The run loop reads bytes, decodes whole
 * samples, hands each chunk to take, and carries an odd last byte into the next read. At the end
 * it raises the draining flag before calling onEnd, so the callback already finds it set.
 */
#include "relay/stdin_reader.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/thread.h"

namespace tavrin {

namespace {

constexpr float kScale = 1.0f / 32768.0f;  // exactly 2^-15

}  // namespace

// Carry and read together never exceed kReadBytes, 16384 bytes or 8192 samples, so both buffers
// suffice.
StdinReader::StdinReader(int fd, SPSCRing& ring, RelayCounters& counters, std::int64_t driftLimitFrames,
                         std::function<void()> onEnd)
    : fd_(fd),
      ring_(ring),
      counters_(counters),
      driftLimitFrames_(driftLimitFrames),
      onEnd_(std::move(onEnd)),
      bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBytes + 2)),
      samples_(std::make_unique_for_overwrite<float[]>(kReadBytes / 2 + 1)) {}

std::int64_t StdinReader::readSome(std::uint8_t* into, std::int64_t room) const {
  for (;;) {
    const ssize_t n = ::read(fd_, into, static_cast<std::size_t>(room));
    if (n >= 0) return n;
    // A signal that found this thread in read(2) is not the end of the input.
    if (errno != EINTR) return 0;
  }
}

void StdinReader::run() {
  std::uint8_t* const bytes = bytes_.get();
  float* const samples = samples_.get();
  std::int64_t carry = 0;
  std::int64_t got = readSome(bytes, kReadBytes);
  while (got > 0) {
    const std::int64_t total = carry + got;
    const std::int64_t count = total / 2;
    // One branch-free pass, so that the compiler can vectorise it.
    unsigned anyBits = 0;
    for (std::int64_t i = 0; i < count; ++i) {
      const auto raw = static_cast<unsigned>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      anyBits |= raw;
      // Bytes 0x00 0x80 give raw 0x8000, which is -32768 as a signed value and decodes to -1.0.
      samples[i] = static_cast<float>(static_cast<std::int16_t>(raw)) * kScale;
    }
    take(count, anyBits == 0);

    carry = total - 2 * count;
    // Five bytes make two samples and leave bytes[4], which moves to the front before the next
    // read lands behind it.
    if (carry == 1) bytes[0] = bytes[total - 1];
    got = readSome(bytes + carry, kReadBytes - carry);
  }
  // An odd byte still carried has no partner any more and is dropped.
  counters_.startDraining();
  if (onEnd_) onEnd_();
}

void StdinReader::take(std::int64_t count, bool silent) {
  RelayCounters::add(counters_.framesIn, count);
  // Only an entirely zero chunk is discarded here; one non-zero sample sends the whole chunk to
  // the ring.
  if (silent && ring_.fill() > driftLimitFrames_) {
    RelayCounters::add(counters_.driftDrops, count);
    return;
  }
  const std::int64_t stored = ring_.write(samples_.get(), count);
  if (stored < count) RelayCounters::add(counters_.drops, count - stored);
  counters_.noteFill(ring_.fill());
}

std::thread startReaderThread(std::unique_ptr<StdinReader> reader) {
  // The shared_ptr keeps the lambda copyable, which a captured unique_ptr would not, and keeps the
  // reader alive while run works.
  return platform::startSignalBlockedThread(
      [owned = std::shared_ptr<StdinReader>(std::move(reader))] { owned->run(); });
}

}  // namespace tavrin
