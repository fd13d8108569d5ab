/*
 * Builds and maps a memfd block that two processes share, and runs the exchange of requests and
 * answers over it. The server creates the block and the client adopts the descriptors it was
 * passed; both end up with the same kind of object. PeriodReader stores a request and signals the
 * eventfd, PeriodWriter picks it up and stores an answer once the slot is filled, and the reader's
 * next take copies the samples out. Two atomic words in the header carry the ordering between the
 * processes, so samples must be in the slot before publish is called.
 */
#include "server/protocol/shared_periods.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace audio_server::wire {

namespace {

// Touching a mapped page beyond the end of a shrunken file raises SIGBUS, hence the shrink seal.
// F_SEAL_SEAL fixes the set itself. Write sealing is left out because both sides write through
// shared mappings.
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// The proc link of an anonymous inode names its kind. readlink adds no terminating zero, so the
// comparison uses the length it returned.
bool isEventFd(int fd) {
  std::array<char, 64> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  return n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)) == "anon_inode:[eventfd]";
}

}  // namespace

// For 2 channels and 1024 frames this gives 256 + 2 * 1024 * 2 * 4 = 16640 bytes. The cast comes
// before the multiplication so that it runs in size_t.
std::size_t sharedPeriodsSize(std::uint32_t channels, std::uint32_t slotFrames) {
  return kSharedSlotsOffset + 2 * std::size_t{slotFrames} * channels * sizeof(float);
}

SharedPeriods::SharedPeriods(posix::UniqueFd memory, posix::UniqueFd wakeup, void* base, std::size_t size,
                             std::uint32_t channels, std::uint32_t slotFrames)
    : memory_(std::move(memory)),
      wakeup_(std::move(wakeup)),
      base_(base),
      size_(size),
      channels_(channels),
      slotFrames_(slotFrames) {}

SharedPeriods::~SharedPeriods() { ::munmap(base_, size_); }

// The low bit of seq picks the slot: with 2 channels and 1024 frames a slot, seq 5 starts 2048
// floats past the header area and seq 6 right at its end.
float* SharedPeriods::slot(std::uint32_t seq) const {
  return reinterpret_cast<float*>(static_cast<char*>(base_) + kSharedSlotsOffset) +
         std::size_t{seq & 1U} * slotFrames_ * channels_;
}

std::unique_ptr<SharedPeriods> SharedPeriods::create(std::uint32_t channels, std::uint32_t slotFrames) {
  if (channels == 0 || channels > kMaxSharedChannels || slotFrames == 0 || slotFrames > kMaxSharedFrames) {
    errno = EINVAL;
    return nullptr;
  }
  posix::UniqueFd memory(::memfd_create("tavrin-audio-periods", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory) return nullptr;
  const std::size_t size = sharedPeriodsSize(channels, slotFrames);
  if (::ftruncate(memory.get(), static_cast<off_t>(size)) != 0) return nullptr;
  // Sealed before anyone else sees it: the client cannot shrink it under the server's real-time thread.
  if (::fcntl(memory.get(), F_ADD_SEALS, kSeals) != 0) return nullptr;
  // Non-blocking matters for ask: a write to a full counter then fails at once instead of stalling
  // the real-time thread.
  posix::UniqueFd wakeup(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeup) return nullptr;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
  if (base == MAP_FAILED) return nullptr;
  // Placement new starts the lifetime of the two atomics inside the mapping and sets them to 0,
  // which both ends read as nothing asked.
  auto* header = new (base) SharedPeriodsHeader();
  header->magic = kSharedPeriodsMagic;
  header->version = kSharedPeriodsVersion;
  header->channels = channels;
  header->slotFrames = slotFrames;
  return std::unique_ptr<SharedPeriods>(
      new SharedPeriods(std::move(memory), std::move(wakeup), base, size, channels, slotFrames));
}

std::unique_ptr<SharedPeriods> SharedPeriods::adopt(posix::UniqueFd memory, posix::UniqueFd wakeup) {
  if (!memory || !wakeup || !isEventFd(wakeup.get())) return nullptr;
  struct stat status {};
  if (::fstat(memory.get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size < kSharedSlotsOffset || size > sharedPeriodsSize(kMaxSharedChannels, kMaxSharedFrames))
    return nullptr;
  const int seals = ::fcntl(memory.get(), F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned>(seals) & kSeals) != kSeals) return nullptr;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
  if (base == MAP_FAILED) return nullptr;
  const auto* header = static_cast<const SharedPeriodsHeader*>(base);
  const std::uint32_t channels = header->channels;
  const std::uint32_t slotFrames = header->slotFrames;
  // The exact size match ties the header's format to the real file, so both slots are known to lie
  // inside the mapping. The earlier lower bound only made the header itself readable.
  if (header->magic != kSharedPeriodsMagic || header->version != kSharedPeriodsVersion || channels == 0 ||
      channels > kMaxSharedChannels || slotFrames == 0 || slotFrames > kMaxSharedFrames ||
      sharedPeriodsSize(channels, slotFrames) != size) {
    ::munmap(base, size);
    return nullptr;
  }
  return std::unique_ptr<SharedPeriods>(
      new SharedPeriods(std::move(memory), std::move(wakeup), base, size, channels, slotFrames));
}

void PeriodReader::take(float* out, std::uint32_t frames) {
  std::uint32_t got = 0;
  if (asked_.seq != 0) {
    const auto answer = PeriodTicket::unpack(block_.header().answer.load(std::memory_order_acquire));
    // A late answer to an older request leaves got at 0. Otherwise the smallest count wins: 1024
    // answered, 512 asked and room for 256 copies 256 frames, which also keeps the copy inside one
    // slot.
    if (answer.seq == asked_.seq) got = std::min({answer.frames, asked_.frames, frames});
  }
  const std::size_t channels = block_.channels();
  if (got > 0) std::memcpy(out, block_.slot(asked_.seq), got * channels * sizeof(float));
  std::fill(out + got * channels, out + std::size_t{frames} * channels, 0.0F);
  // The first cycle has asked for nothing yet: its silence is no miss.
  if (asked_.seq != 0 && got < frames) missed_.fetch_add(frames - got, std::memory_order_relaxed);
}

bool PeriodReader::answered() const {
  return asked_.seq != 0 &&
         PeriodTicket::unpack(block_.header().answer.load(std::memory_order_acquire)).seq == asked_.seq;
}

// Call take first, because replacing asked_ means an answer to the previous request no longer
// matches. The wrap goes to 2, since UINT32_MAX is odd and used slot 1, which 1 would use again.
void PeriodReader::ask(std::uint32_t frames) {
  // Never 0 (no request), and never the same slot twice in a row.
  asked_.seq = asked_.seq == UINT32_MAX ? 2 : asked_.seq + 1;
  asked_.frames = std::min(frames, block_.slotFrames());
  // Stored before the eventfd is written, so a client woken by that write finds the new request.
  block_.header().request.store(asked_.pack(), std::memory_order_release);
  const std::uint64_t one = 1;
  // Full counter (a client that never reads): it is awake enough already.
  [[maybe_unused]] const ssize_t n = ::write(block_.wakeupFd(), &one, sizeof one);
}

std::optional<PeriodTicket> PeriodWriter::pending() {
  auto request = PeriodTicket::unpack(block_.header().request.load(std::memory_order_acquire));
  // Only the latest request is visible here; one overwritten before the client looked is skipped.
  if (request.seq == 0 || request.seq == answered_) return std::nullopt;
  request.frames = std::min(request.frames, block_.slotFrames());
  return request;
}

void PeriodWriter::publish(PeriodTicket request) {
  answered_ = request.seq;
  block_.header().answer.store(request.pack(), std::memory_order_release);
}

// Drain before calling pending: a request made after the drain leaves the counter non-zero, while
// draining afterwards could swallow its wake-up.
void PeriodWriter::drainWakeups() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(block_.wakeupFd(), &count, sizeof count);
}

}  // namespace audio_server::wire
