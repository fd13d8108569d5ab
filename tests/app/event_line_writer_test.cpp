/*
 * Checks that the writer never blocks on a slow reader and never lets it see a broken line. The
 * tests fill a real pipe or socket that nobody reads, look at the outcome of each write, then
 * drain the read end and compare the bytes with the lines that were accepted. The writer keeps the
 * unsent rest of a line between calls, so the order of writes and drains matters in each test.
 */
#include "app/event_line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/pipe_ends.h"

namespace tavrin {
namespace {

using Outcome = EventLineWriter::Outcome;

// Everything the read end holds right now.
std::string drain(int fd) {
  // The read end turns non-blocking for the loop only, so that an empty descriptor ends it instead
  // of hanging the test; the old flags are put back after.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return bytes;
}

std::string numbered(int n) { return R"({"n":)" + std::to_string(n) + "}\n"; }

testsupport::PipeEnds makeEnds(bool socket) {
  return socket ? testsupport::makeSocketPair() : testsupport::makePipe();
}

class EventLines : public ::testing::TestWithParam<bool> {};

// A reader that stops reading: lines are dropped, never waited for, and the
// descriptor the writer shares with others stays blocking for them.
TEST_P(EventLines, AFullDescriptorDropsWholeLinesAndResumesWhenRead) {
  const testsupport::PipeEnds ends = makeEnds(GetParam());
  EventLineWriter writer(ends.write.get());
  int n = 0;
  int dropped = 0;
  std::string accepted;
  // Runs until three lines are dropped, so the test needs no knowledge of how much a pipe or
  // socket holds.
  for (; dropped < 3; ++n) {
    const std::string line = numbered(n);
    const Outcome outcome = writer.write(line);
    if (outcome == Outcome::dropped) {
      ++dropped;
    } else {
      accepted += line;  // whole, or finished before the next line
    }
  }
  EXPECT_EQ(::fcntl(ends.write.get(), F_GETFL) & O_NONBLOCK, 0);

  std::string received = drain(ends.read.get());
  // n was already advanced past the last dropped line, so this line has a number of its own and a
  // dropped one would show up in the comparison.
  EXPECT_EQ(writer.write(numbered(n)), Outcome::written);
  accepted += numbered(n);
  received += drain(ends.read.get());
  EXPECT_EQ(received, accepted);
}

INSTANTIATE_TEST_SUITE_P(PipeAndSocket, EventLines, ::testing::Values(false, true),
                         [](const auto& instance) { return instance.param ? "socket" : "pipe"; });

// A line longer than the room left goes out in parts; the lines offered while
// its rest waits are dropped, so the reader never sees a line cut into.
TEST(EventLinesCutShort, TheRestOfALineGoesOutBeforeAnyLaterLine) {
  const testsupport::PipeEnds ends = makeEnds(false);
  constexpr int kRoom = 4096;
  // The kernel may round the size up, so the result is checked: the byte counts below need exactly
  // 4096.
  ASSERT_EQ(::fcntl(ends.write.get(), F_SETPIPE_SZ, kRoom), kRoom);
  EventLineWriter writer(ends.write.get());
  const std::string big = R"({"big":")" + std::string(10'000, 'x') + "\"}\n";

  // The line is 8 + 10,000 + 3 = 10,011 bytes: 4096 go out now and 5915 wait.
  EXPECT_EQ(writer.write(big), Outcome::pending);
  EXPECT_EQ(writer.write(numbered(1)), Outcome::dropped);
  std::string received = drain(ends.read.get());
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kRoom));
  EXPECT_EQ(writer.write(numbered(2)), Outcome::dropped) << "the rest still does not fit";
  received += drain(ends.read.get());
  EXPECT_EQ(writer.write(numbered(3)), Outcome::written);
  received += drain(ends.read.get());
  EXPECT_EQ(received, big + numbered(3));
}

TEST(EventLinesCutShort, FlushWaitsForTheReaderOnlyAsLongAsItIsTold) {
  const testsupport::PipeEnds ends = makeEnds(false);
  ASSERT_EQ(::fcntl(ends.write.get(), F_SETPIPE_SZ, 4096), 4096);
  EventLineWriter writer(ends.write.get());
  const std::string big = std::string(6000, 'y') + "\n";
  // Of the 6001 bytes 4096 fit, so flush has 1905 left to send.
  ASSERT_EQ(writer.write(big), Outcome::pending);
  EXPECT_FALSE(writer.flush(20)) << "nobody reads";

  std::string received;
  std::thread reader([&] {
    // Bounded to 200 rounds of 5 ms, about a second, so the join below returns even if the bytes
    // never come.
    for (int i = 0; i < 200 && received.size() < big.size(); ++i) {
      received += drain(ends.read.get());
      ::usleep(5'000);
    }
  });
  EXPECT_TRUE(writer.flush(5'000));
  // The thread appends to received, so it must end before the comparison reads it.
  reader.join();
  EXPECT_EQ(received, big);
}

// Writing to a pipe without a reader raises SIGPIPE, which would end the test process by default;
// ignored, it leaves the write to fail with an error.
TEST(EventLinesGone, AReaderThatHasGoneDropsTheLine) {
  ::signal(SIGPIPE, SIG_IGN);
  for (const bool socket : {false, true}) {
    testsupport::PipeEnds ends = makeEnds(socket);
    EventLineWriter writer(ends.write.get());
    ends.read.reset();
    EXPECT_EQ(writer.write(numbered(1)), Outcome::dropped) << (socket ? "socket" : "pipe");
    // Nothing may be left waiting for a reader that is gone, so flush succeeds even with no time
    // to wait.
    EXPECT_TRUE(writer.flush(0));
  }
}

}  // namespace
}  // namespace tavrin
