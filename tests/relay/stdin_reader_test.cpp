/*
 * Checks how the reader turns a stream of 16-bit little-endian samples into floats in the ring,
 * and what it counts, drops and signals when the input ends. ReaderRun owns the ring and counters,
 * runs a reader on a descriptor and records what the end callback saw. Packet sockets fix how
 * bytes are split between reads, while pipes serve the long stream and the signal tests. Where the
 * reader runs on the test's own thread, its input is written beforehand or by a second thread,
 * because the call returns only at the end of input.
 */
#include "relay/stdin_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/pipe_ends.h"

namespace {

using tavrin::RelayCounters;
using tavrin::SPSCRing;
using tavrin::StdinReader;
using Bytes = std::vector<std::uint8_t>;

Bytes pcm(const std::vector<std::int16_t>& samples) {
  Bytes bytes;
  for (const std::int16_t sample : samples) {
    // Going through the unsigned type keeps the bit pattern, so -2 becomes 0xFFFE and is sent as
    // FE, then FF.
    const auto u = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  // A write may take only part of the data, so the loop goes on from where it stopped. An error
  // throws instead of leaving the input short unnoticed.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) throw std::runtime_error("write failed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

class ReaderRun {
 public:
  // The default drift limit of 2^30 lies far above the default ring size, so nothing is dropped
  // for drift unless a test sets a lower limit.
  explicit ReaderRun(std::int64_t ringFrames = 65536, std::int64_t driftLimitFrames = 1 << 30)
      : ring_(SPSCRing::create(ringFrames)), driftLimitFrames_(driftLimitFrames) {}

  // Samples already in the ring when the reader starts.
  void prefill(std::int64_t count) {
    const std::vector<float> samples(static_cast<std::size_t>(count), 0.25f);
    ASSERT_EQ(ring_->write(samples.data(), count), count);
    // Remembered so that decoded() can leave these samples out.
    prefilled_ = count;
  }

  // Sends each read's bytes as one packet, ends the input and runs the reader to the end.
  void runWithReads(const std::vector<Bytes>& reads) {
    // Each packet written is exactly one read(2) on the other end, so a test
    // chooses how the input is split between reads.
    testsupport::PipeEnds channel = testsupport::makeSocketPair(SOCK_SEQPACKET);
    // All packets are sent before the reader starts, on the same thread, so together they must fit
    // the socket's buffer or the write would block for good.
    for (const Bytes& read : reads) writeAll(channel.write.get(), read.data(), read.size());
    // Closing the writing end is what gives the reader its end of input; without it run() would
    // not return.
    channel.write.reset();
    run(channel.read.get());
  }

  void run(int fd) {
    StdinReader reader(fd, *ring_, counters_, driftLimitFrames_, [this] {
      ++endCalls_;
      // Read inside the callback, so it shows that draining was already set when the callback ran,
      // not merely some time later.
      drainingAtEnd_ = counters_.isDraining();
    });
    reader.run();
  }

  // What the reader put into the ring, after the prefilled samples.
  std::vector<float> decoded() {
    // This empties the ring, so checks of its fill have to come first, and a second call would
    // find nothing.
    std::vector<float> all(static_cast<std::size_t>(ring_->fill()));
    ring_->read(all.data(), static_cast<std::int64_t>(all.size()));
    return {all.begin() + prefilled_, all.end()};
  }

  SPSCRing& ring() { return *ring_; }
  RelayCounters& counters() { return counters_; }
  int endCalls() const { return endCalls_; }
  bool drainingAtEnd() const { return drainingAtEnd_; }

 private:
  std::unique_ptr<SPSCRing> ring_;
  RelayCounters counters_;
  std::int64_t driftLimitFrames_;
  std::int64_t prefilled_ = 0;
  // Atomic because one test runs the reader on another thread and looks at this value while it is
  // still reading.
  std::atomic<int> endCalls_{0};
  std::atomic<bool> drainingAtEnd_{false};
};

TEST(StdinReader, CarriesASplitSampleIntoTheNextRead) {
  ReaderRun run;
  // FF and 7F from two packets join to 0x7FFF, which is 32767. The third packet holds 00 80, which
  // is -32768 and so -1.0, plus a first byte that waits for the fourth. Dividing by 32768 keeps
  // results from -1 to just below 1.
  run.runWithReads({{0x01, 0x00, 0xFF}, {0x7F}, {0x00, 0x80, 0x00}, {0x00}, {0xFF, 0xFF}});
  EXPECT_EQ(run.decoded(), (std::vector<float>{1.0f / 32768, 32767.0f / 32768, -1.0f, 0.0f, -1.0f / 32768}));
  EXPECT_EQ(run.counters().framesIn.load(), 5);
  EXPECT_EQ(run.endCalls(), 1);
}

TEST(StdinReader, DropsAnOddByteLeftAtTheEnd) {
  ReaderRun run;
  // The trailing 02 never gets its second byte, so it is neither stored nor counted.
  run.runWithReads({{0x01, 0x00, 0x02}});
  EXPECT_EQ(run.decoded(), std::vector<float>{1.0f / 32768});
  EXPECT_EQ(run.counters().framesIn.load(), 1);
  EXPECT_TRUE(run.counters().isDraining());
}

TEST(StdinReader, DecodesAStreamWrittenInRandomPiecesThroughAPipe) {
  constexpr std::size_t kSamples = 150'000;
  std::mt19937 random(7);
  std::vector<std::int16_t> samples(kSamples);
  for (auto& sample : samples) sample = static_cast<std::int16_t>(random());
  const Bytes bytes = pcm(samples);

  testsupport::PipeEnds channel = testsupport::makePipe();
  std::thread writer([&bytes, fd = channel.write.get()] {
    std::mt19937 pieces(11);
    std::size_t at = 0;
    while (at < bytes.size()) {
      // Odd and even sizes, below and above one read's 16 KiB, with pauses
      // so that the reader sees the pieces rather than a full pipe.
      const std::size_t size = std::min<std::size_t>(1 + pieces() % 20000, bytes.size() - at);
      writeAll(fd, bytes.data() + at, size);
      at += size;
      if (pieces() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(pieces() % 300));
    }
  });

  // Nothing empties the ring during the run, so it must hold all 150000 samples; 2^18 is 262144.
  ReaderRun run(1 << 18);
  // This thread is busy in run(), so another has to close the pipe, and only after the writer is
  // done; closing earlier would cut the stream short.
  std::thread closer([&writer, &channel] {
    writer.join();
    channel.write.reset();
  });
  run.run(channel.read.get());
  closer.join();

  std::vector<float> expected;
  for (const std::int16_t sample : samples) expected.push_back(static_cast<float>(sample) / 32768.0f);
  EXPECT_EQ(run.counters().framesIn.load(), static_cast<std::int64_t>(kSamples));
  EXPECT_EQ(run.counters().drops.load(), 0);
  EXPECT_TRUE(run.decoded() == expected);
}

TEST(StdinReader, DropsSilentChunksOnlyWhileTheRingIsAboveTheDriftLimit) {
  constexpr std::int64_t kLimit = 100;
  struct Case {
    std::string name;
    std::int64_t fill;
    std::vector<std::int16_t> chunk;
    bool dropped;
  };
  // The level is compared before the chunk is stored: at exactly 100 the silent chunk is kept,
  // although it takes the fill to 150. A single sample of value 1 is enough to make a chunk count
  // as sound.
  const std::vector<Case> cases{
      {"silent above the limit", kLimit + 1, std::vector<std::int16_t>(50, 0), true},
      {"silent at the limit", kLimit, std::vector<std::int16_t>(50, 0), false},
      {"silent below the limit", 0, std::vector<std::int16_t>(50, 0), false},
      {"one non-zero sample above the limit", kLimit + 1, {0, 0, 0, 1, 0, 0}, false},
  };
  for (const Case& c : cases) {
    ReaderRun run(1024, kLimit);
    run.prefill(c.fill);
    run.runWithReads({pcm(c.chunk)});
    const auto size = static_cast<std::int64_t>(c.chunk.size());
    // Samples are counted as received even when the chunk is then dropped.
    EXPECT_EQ(run.counters().framesIn.load(), size) << c.name;
    EXPECT_EQ(run.counters().driftDrops.load(), c.dropped ? size : 0) << c.name;
    EXPECT_EQ(run.ring().fill(), c.fill + (c.dropped ? 0 : size)) << c.name;
    EXPECT_EQ(run.counters().drops.load(), 0) << c.name;
  }
}

TEST(StdinReader, CountsWhatDoesNotFitTheRingAsDrops) {
  ReaderRun run(8, 1000);
  const std::vector<std::int16_t> ramp{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // A silent chunk into a full ring: the drift limit is above the capacity,
  // so it is dropped for lack of room, not for drift.
  run.runWithReads({pcm(ramp), pcm({11, 12}), pcm({0, 0, 0})});
  EXPECT_EQ(run.counters().framesIn.load(), 15);
  // Two of the ten ramp samples do not fit, then the chunks of two and three find the ring full: 2
  // + 2 + 3 = 7.
  EXPECT_EQ(run.counters().drops.load(), 7);
  EXPECT_EQ(run.counters().driftDrops.load(), 0);
  EXPECT_EQ(run.counters().ringMax.load(), 8);
  std::vector<float> expected;
  for (int v = 1; v <= 8; ++v) expected.push_back(static_cast<float>(v) / 32768.0f);
  EXPECT_EQ(run.decoded(), expected);
}

TEST(StdinReader, InputClosedBeforeAnyAudioEndsAtOnce) {
  ReaderRun run;
  // With no packets the input is just closed, so the first read already reports the end.
  run.runWithReads({});
  EXPECT_EQ(run.counters().framesIn.load(), 0);
  EXPECT_EQ(run.ring().fill(), 0);
  EXPECT_EQ(run.endCalls(), 1);
  EXPECT_TRUE(run.drainingAtEnd());
}

TEST(StdinReader, AReadErrorEndsTheInputLikeEndOfFile) {
  ReaderRun run;
  // Reading from descriptor -1 fails at once, and this error must end the run instead of being
  // retried as an interrupted read is.
  run.run(-1);
  EXPECT_EQ(run.endCalls(), 1);
  EXPECT_TRUE(run.drainingAtEnd());
}

// --- Signals ---------------------------------------------------------------

std::atomic<int> gUsr1Deliveries{0};
// A signal handler may do very little; adding to a lock-free atomic is allowed.
void countUsr1(int /*signo*/) { gUsr1Deliveries.fetch_add(1); }

char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the thread's name, which stands in parentheses and may itself contain
  // one, so the search starts from the end. A thread that is gone gives no text and so '?'.
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

template <typename Predicate>
bool waitFor(Predicate done) {
  // Up to 500 waits of 10 ms, about 5 s, with one last look after the final wait.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(StdinReader, AReadInterruptedByASignalIsRetried) {
  // No SA_RESTART: the signal makes the blocked read(2) fail with EINTR.
  struct sigaction action {};
  action.sa_handler = countUsr1;
  sigemptyset(&action.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);

  ReaderRun run;
  testsupport::PipeEnds channel = testsupport::makePipe();
  // Stays 0 until the reader thread has stored its own id, and the wait below relies on that.
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    run.run(channel.read.get());
  });
  // The signal must arrive while the reader sleeps in its read; sent earlier, it would interrupt
  // nothing and the test would prove nothing.
  ASSERT_TRUE(waitFor([&] { return tid != 0 && threadState(tid) == 'S'; })) << "reader never blocked";

  const int before = gUsr1Deliveries.load();
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  EXPECT_TRUE(waitFor([&] { return gUsr1Deliveries.load() > before; }));
  // Gives a reader that wrongly takes the interruption for the end of input time to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(run.counters().isDraining());
  EXPECT_EQ(run.endCalls(), 0);

  const Bytes two = pcm({300, -300});
  // These samples are sent only after the signal, so counting both of them proves that the reader
  // went back to reading.
  writeAll(channel.write.get(), two.data(), two.size());
  channel.write.reset();
  reader.join();
  ::sigaction(SIGUSR1, &saved, nullptr);

  EXPECT_EQ(run.counters().framesIn.load(), 2);
  EXPECT_EQ(run.endCalls(), 1);
}

TEST(StdinReader, ItsThreadBlocksEverySignalAndLeavesTheCallersMaskAlone) {
  sigset_t callerBefore;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &callerBefore);

  auto ring = SPSCRing::create(64);
  RelayCounters counters;
  std::atomic<bool> allBlocked{false};
  testsupport::PipeEnds channel = testsupport::makePipe();
  // With the writing end closed before the start, the reader meets the end of input at once and
  // goes straight to its callback.
  channel.write.reset();
  // The end callback runs on the reader's thread, so the mask it queries there is that thread's
  // own.
  std::thread thread = tavrin::startReaderThread(
      std::make_unique<StdinReader>(channel.read.get(), *ring, counters, 0, [&allBlocked] {
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        bool all = true;
        for (const int signo : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGUSR1, SIGCHLD, SIGALRM, SIGRTMIN}) {
          all = all && sigismember(&mask, signo) == 1;
        }
        allBlocked = all;
      }));
  // The join makes the result final before it is checked, and keeps the ring and counters alive
  // for as long as the reader uses them.
  thread.join();
  EXPECT_TRUE(allBlocked);
  EXPECT_TRUE(counters.isDraining());

  sigset_t callerAfter;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &callerAfter);
  // Blocking signals for the new thread must not leave traces here, so the caller's mask is
  // compared signal by signal with the one saved at the start.
  for (int signo = 1; signo < SIGRTMAX; ++signo) {
    EXPECT_EQ(sigismember(&callerAfter, signo), sigismember(&callerBefore, signo)) << signo;
  }
}

}  // namespace
