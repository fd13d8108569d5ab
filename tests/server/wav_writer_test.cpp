// Recordings as `record` writes them: WAV files (the writer alone, and
// through the command) and audio on standard output.
#include "server/cli/wav_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "support/background_process.h"
#include "support/full_pipe.h"
#include "support/pipe_ends.h"
#include "support/server_fixture.h"
#include "support/spawn_with_pipes.h"
#include "support/wav_file.h"

namespace {

using audio_server::cli::WavWriter;
using testsupport::TestServer;

TEST(WavWriter, WritesAHeaderThatDescribesItsSamples) {
  // The process id in the name keeps test runs at the same time out of each other's files.
  const std::string dir =
      std::filesystem::temp_directory_path() / ("tavrin-wav-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Three stereo frames. The 1.5 lies beyond full scale: floats keep it, 16-bit samples have to
  // clip it to 1.0.
  const std::vector<float> stereo = {0.0F, 0.5F, -1.0F, 1.5F, 0.25F, -0.25F};
  struct Case {
    WavWriter::Encoding encoding;
    std::uint16_t format;
    std::uint16_t bits;
    std::vector<float> expected;
  };
  // In a WAV header, format 3 is IEEE float and format 1 is integer PCM.
  const Case cases[] = {
      {WavWriter::Encoding::float32, 3, 32, stereo},
      {WavWriter::Encoding::pcm16, 1, 16, {0.0F, 0.5F, -1.0F, 1.0F, 0.25F, -0.25F}},  // clipped to the range
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/out.wav";
    std::string error;
    auto writer = WavWriter::create(path, 44100, 2, c.encoding, &error);
    ASSERT_TRUE(writer) << error;
    // The count is in samples, not frames, so 4 is two stereo frames. The second call must append
    // the third frame rather than start over.
    ASSERT_TRUE(writer->write(stereo.data(), 4));
    ASSERT_TRUE(writer->write(stereo.data() + 4, 2));
    // The file is read back only after finish(), when the header has to match all that was
    // written.
    ASSERT_TRUE(writer->finish());
    const auto wav = testsupport::readWav(path);
    EXPECT_EQ(wav.format, c.format);
    EXPECT_EQ(wav.channels, 2U);
    EXPECT_EQ(wav.rate, 44100U);
    EXPECT_EQ(wav.bits, c.bits);
    ASSERT_EQ(wav.samples.size(), c.expected.size());
    // A 16-bit step is about 0.00003, so the tolerance covers rounding and a full scale that ends
    // one step below 1.0.
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(wav.samples[i], c.expected[i], 1e-4) << i;
  }
  std::string error;
  // A missing parent directory is not created: create gives back no writer and puts the reason
  // into error.
  EXPECT_FALSE(WavWriter::create(dir + "/no/such/dir.wav", 48000, 1, WavWriter::Encoding::float32, &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(RecordToWav, AFileIsCompleteWhenTheRecordingRunsOutOrIsStopped) {
  TestServer server;
  const std::string timed = server.directory() + "/timed.wav";
  const auto done = testsupport::runProcess(
      TAVRIN_SERVER_BIN, {"record", "--uid", "BuiltInSpeakerDevice", "--seconds", "0.2", "--out", timed,
                          "--bits", "16", "--socket", server.socketPath()});
  ASSERT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "") << "the audio goes to the file";
  const auto short16 = testsupport::readWav(timed);
  EXPECT_EQ(short16.format, 1);
  EXPECT_EQ(short16.rate, 48000U);
  // 0.2 s at 48000 Hz is 9600 frames, times two channels.
  EXPECT_EQ(short16.samples.size(), 2U * 9600U);

  for (const int signo : {SIGTERM, SIGINT}) {
    // A file for each signal, so the wait below cannot take the first recording's size for the
    // second's.
    const std::string stopped = server.directory() + "/stopped-" + std::to_string(signo) + ".wav";
    testsupport::BackgroundProcess recorder(
        TAVRIN_SERVER_BIN,
        {"record", "--uid", "BuiltInSpeakerDevice", "--out", stopped, "--socket", server.socketPath()});
    // Until some audio has been written.
    for (int i = 0; i < 1000; ++i) {
      std::error_code error;
      // The error has to be checked too: until the file exists, file_size returns the largest
      // possible value, which is also above 4096.
      if (std::filesystem::file_size(stopped, error) > 4096 && !error) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    recorder.signal(signo);
    const auto result = recorder.wait(10);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0) << result->err;
    const auto wav = testsupport::readWav(stopped);
    // Without --bits the recording is in floats.
    EXPECT_EQ(wav.format, 3);
    EXPECT_EQ(wav.channels, 2U);
    // The file had passed 4096 bytes before the signal, and 1000 float samples take 4000, which
    // leaves 96 for the header.
    EXPECT_GT(wav.samples.size(), 1000U);
  }
}

// A host that stops reading still ends the recording with a stop signal.
TEST(RecordToStandardOutput, AStopSignalEndsItWhileNobodyReads) {
  TestServer server;
  testsupport::PipeEnds out = testsupport::makePipe();
  // Stands in for the recorder's standard input and standard error; only its standard output is
  // the pipe.
  const posix::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t recorder = testsupport::spawnWithDescriptors(
      TAVRIN_SERVER_BIN, {"record", "--uid", "BuiltInSpeakerDevice", "--socket", server.socketPath()}, {},
      {devnull.get(), out.write.get(), devnull.get()}, true);
  // The recorder now holds the one write end. If the test kept its copy, readToEnd below would
  // wait for an end of file that never comes.
  out.write.reset();
  // Until the pipe has no room for one more write.
  const int room = ::fcntl(out.read.get(), F_GETPIPE_SZ);
  // FIONREAD tells how many bytes lie unread. With a pipe of 65536 bytes and a PIPE_BUF of 4096,
  // the wait ends once 61440 are held.
  for (int i = 0, held = 0;
       i < 1000 && ::ioctl(out.read.get(), FIONREAD, &held) == 0 && held + PIPE_BUF < room; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(recorder, SIGTERM);
  const auto status = testsupport::reapWithin(recorder, 10);
  // Killed and reaped before the assertion leaves the test, so a recorder that hangs does not
  // outlive it.
  if (!status) {
    ::kill(recorder, SIGKILL);
    ::waitpid(recorder, nullptr, 0);
  }
  ASSERT_TRUE(status) << "the recorder ignored SIGTERM while its output was full";
  // A normal exit with code 0 is required; a process that SIGTERM simply killed would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // The pipe keeps its bytes after the writer has gone, so the audio can be read this late.
  EXPECT_GT(testsupport::readToEnd(out.read.get()).size(), 4096U) << "it recorded before it was stopped";
}

}  // namespace
