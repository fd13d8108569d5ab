#pragma once
// The relay's producer: reads signed 16-bit little-endian mono PCM from a
// descriptor, decodes it to floats (v / 32768) and pushes it into the ring.
// Chunks of pure silence are thrown away while the ring holds more than the
// drift limit, so latency cannot grow without bound; what does not fit in the
// ring is dropped. Both are counted.
//
// Runs on a thread of its own (see startReaderThread). Its buffers are
// allocated once, when it is made.

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "relay/relay_counters.h"
#include "relay/spsc_ring.h"

namespace tavrin {

class StdinReader {
 public:
  static constexpr std::int64_t kReadBytes = 16384;

  // onEnd runs on the reader's thread after `draining` is set.
  StdinReader(int fd, SPSCRing& ring, RelayCounters& counters, std::int64_t driftLimitFrames,
              std::function<void()> onEnd);

  // Reads until end of input or a read error (an interrupted read is retried),
  // then sets `draining` and calls onEnd. Call once.
  void run();

 private:
  // Bytes read, or 0 at end of input or on an error.
  std::int64_t readSome(std::uint8_t* into, std::int64_t room) const;
  // Counts a decoded chunk and stores it, or drops it for drift.
  void take(std::int64_t count, bool silent);

  int fd_;
  SPSCRing& ring_;
  RelayCounters& counters_;
  std::int64_t driftLimitFrames_;
  std::function<void()> onEnd_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::unique_ptr<float[]> samples_;
};

// Starts reader->run() on a new thread.
std::thread startReaderThread(std::unique_ptr<StdinReader> reader);

}  // namespace tavrin
