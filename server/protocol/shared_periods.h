#pragma once
// A player's audio between the server and its client without a socket message
// per period, the way PipeWire's own clients move it: a shared memory block
// and an eventfd that the server makes and passes with the answer to
// startStream (SCM_RIGHTS, memory first).
//
// block := header (one page at most), slot 0, slot 1
// slot  := slotFrames interleaved float32 frames of `channels` channels
//
// Once per graph cycle the server (its real-time thread) takes the frames the
// client published for its last request, if they are there (silence and a
// counted miss otherwise: it never waits), then asks for the next cycle's
// frames and writes the eventfd. Request n is rendered into slot n % 2, so
// the slot the server reads is never the one the client writes. Each side
// reads only the word the other publishes; the server trusts nothing it
// reads from the block (the client can write all of it) and bounds it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "posix/unique_fd.h"

namespace audio_server::wire {

inline constexpr std::uint32_t kSharedPeriodsMagic = 0x54415348;  // "TASH"
inline constexpr std::uint32_t kSharedPeriodsVersion = 1;
// PipeWire's largest quantum: a cycle never asks for more than one slot.
inline constexpr std::uint32_t kMaxSharedFrames = 8192;
inline constexpr std::uint32_t kMaxSharedChannels = 32;

// A published request or answer: its sequence number above, frames below, in
// one word so neither side can see one without the other.
struct PeriodTicket {
  std::uint32_t seq = 0;
  std::uint32_t frames = 0;

  static PeriodTicket unpack(std::uint64_t word) {
    return {static_cast<std::uint32_t>(word >> 32), static_cast<std::uint32_t>(word)};
  }
  std::uint64_t pack() const { return (std::uint64_t{seq} << 32) | frames; }
};

struct SharedPeriodsHeader {
  // Written by the server before the block is passed, read only after.
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  std::uint32_t channels = 0;
  std::uint32_t slotFrames = 0;
  // The server's latest request (seq 0: none yet).
  alignas(64) std::atomic<std::uint64_t> request{0};
  // The client's latest answer: the request it rendered and the frames it wrote.
  alignas(64) std::atomic<std::uint64_t> answer{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the block is shared between processes");
inline constexpr std::size_t kSharedSlotsOffset = 256;
static_assert(sizeof(SharedPeriodsHeader) <= kSharedSlotsOffset);

std::size_t sharedPeriodsSize(std::uint32_t channels, std::uint32_t slotFrames);

// A mapped block and its eventfd, unmapped and closed when it goes.
class SharedPeriods {
 public:
  // Server: a sealed memfd block and a non-blocking eventfd; null when the
  // system refuses one (errno says why).
  static std::unique_ptr<SharedPeriods> create(std::uint32_t channels, std::uint32_t slotFrames);
  // Client: what the server passed, checked before it is mapped (size,
  // seals, magic, version, format); null when it is not such a block.
  static std::unique_ptr<SharedPeriods> adopt(posix::UniqueFd memory, posix::UniqueFd wakeup);
  ~SharedPeriods();
  SharedPeriods(const SharedPeriods&) = delete;
  SharedPeriods& operator=(const SharedPeriods&) = delete;

  int memoryFd() const { return memory_.get(); }
  int wakeupFd() const { return wakeup_.get(); }
  std::uint32_t channels() const { return channels_; }
  std::uint32_t slotFrames() const { return slotFrames_; }

  SharedPeriodsHeader& header() const { return *static_cast<SharedPeriodsHeader*>(base_); }
  float* slot(std::uint32_t seq) const;

 private:
  SharedPeriods(posix::UniqueFd memory, posix::UniqueFd wakeup, void* base, std::size_t size,
                std::uint32_t channels, std::uint32_t slotFrames);

  posix::UniqueFd memory_;
  posix::UniqueFd wakeup_;
  void* base_ = nullptr;
  std::size_t size_ = 0;
  std::uint32_t channels_ = 0;  // the values checked once, never read back from the block
  std::uint32_t slotFrames_ = 0;
};

// The server's end; every call is for its one real-time thread, except
// takeMissed. No call allocates, locks or blocks.
class PeriodReader {
 public:
  explicit PeriodReader(const SharedPeriods& block) : block_(block) {}

  // Fills `frames` interleaved frames of out: what the client rendered for
  // the last request, silence for what it did not (counted missed).
  void take(float* out, std::uint32_t frames);
  // Asks for the next cycle's frames (at most a slot) and wakes the client.
  void ask(std::uint32_t frames);
  // The client has answered the last request.
  bool answered() const;

  // Any thread: the frames played as silence since the last call.
  std::uint64_t takeMissed() { return missed_.exchange(0, std::memory_order_relaxed); }

 private:
  const SharedPeriods& block_;
  PeriodTicket asked_;  // seq 0: nothing asked yet
  std::atomic<std::uint64_t> missed_{0};
};

// The client's end, for its render thread. No call allocates or locks.
class PeriodWriter {
 public:
  explicit PeriodWriter(const SharedPeriods& block) : block_(block) {}

  // The latest request not answered yet (frames bounded by a slot), or nullopt.
  std::optional<PeriodTicket> pending();
  // Where the request's frames go: frames * channels floats.
  float* slot(PeriodTicket request) const { return block_.slot(request.seq); }
  // The request's frames are in its slot.
  void publish(PeriodTicket request);
  // Empties the eventfd's count: the wake-ups so far are heard.
  void drainWakeups();

 private:
  const SharedPeriods& block_;
  std::uint32_t answered_ = 0;
};

}  // namespace audio_server::wire
