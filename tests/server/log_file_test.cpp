// The server's log stays small and is written only where it cannot be led
// elsewhere: a private directory of the user's, a private regular file, no
// link on the way.

#include "server/server/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/scratch_dir.h"

namespace audio_server {
namespace {

// A missing file reads as an empty string, the same as an empty one, so a test that must tell them
// apart needs another check.
std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives -1 for a missing file. Upper-bound checks therefore hold for the older log even before the
// first move has created it.
off_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Keeps the permission, set-ID and sticky bits and drops the file type, so the result compares
// directly with a value such as 0600. A missing file gives 0.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(LogFile, MissingDirectoriesAreMadePrivateAndTheFileIsPrivate) {
  testsupport::ScratchDir scratch;
  // Two levels are missing under the scratch directory, and each must come out as 0700, not just
  // the innermost.
  const std::string path = scratch.path() + "/state/tavrin-audio-server/server.log";
  std::string error;
  auto log = LogFile::open(path, kLogFileBound, &error);
  ASSERT_TRUE(log) << error;
  log->append("one\n");
  EXPECT_EQ(contents(path), "one\n");
  EXPECT_EQ(modeOf(scratch.path() + "/state"), 0700U);
  EXPECT_EQ(modeOf(scratch.path() + "/state/tavrin-audio-server"), 0700U);
  EXPECT_EQ(modeOf(path), 0600U);
}

TEST(LogFile, PastItsBoundTheLogMovesAsideAndStartsAgain) {
  testsupport::ScratchDir scratch;
  const std::string path = scratch.path() + "/server.log";
  constexpr std::size_t kBound = 100;
  std::string error;
  auto log = LogFile::open(path, kBound, &error);
  ASSERT_TRUE(log) << error;
  std::string written;
  for (int i = 0; i < 40; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    log->append(line);
    written += line;
    EXPECT_LE(sizeOf(path), static_cast<off_t>(kBound)) << "after " << line;
    EXPECT_LE(sizeOf(path + ".1"), static_cast<off_t>(kBound));
  }
  // Nothing lost across the last move: the older file then the current one end what was written.
  const std::string kept = contents(path + ".1") + contents(path);
  // Shows that a move really took place; without it the suffix check below could pass on the
  // current file alone.
  EXPECT_GT(contents(path + ".1").size(), 0U);
  EXPECT_EQ(written.substr(written.size() - kept.size()), kept);
  // A log reopened later goes on with the file there, bound and all.
  auto again = LogFile::open(path, kBound, &error);
  ASSERT_TRUE(again) << error;
  // These 61 bytes fit within the bound alone, so the reopened log has to count what the file
  // already holds to know whether a move is due.
  again->append(std::string(60, 'x') + "\n");
  EXPECT_LE(sizeOf(path), static_cast<off_t>(kBound));
}

// A place the log must not be written, made in a scratch directory.
struct UnsafeLog {
  // Becomes the last part of the test's name, where GoogleTest takes only letters, digits and
  // underscores.
  const char* name;
  // Makes it; returns the log path to open.
  std::function<std::string(const std::string& scratch)> make;
};

class UnsafeLogPath : public ::testing::TestWithParam<UnsafeLog> {};

TEST_P(UnsafeLogPath, IsRefusedAndNothingIsWritten) {
  testsupport::ScratchDir scratch;
  // The target is a private, empty, regular file, one that would be acceptable if named directly.
  // When a link leads to it, the link itself is the only ground for refusal.
  const std::string target = scratch.path() + "/elsewhere";
  std::ofstream(target) << "";
  ::chmod(target.c_str(), 0600);
  const std::string path = GetParam().make(scratch.path());
  std::string error;
  auto log = LogFile::open(path, kLogFileBound, &error);
  EXPECT_FALSE(log) << "opened " << path;
  EXPECT_FALSE(error.empty());
  // Runs only if the open wrongly succeeded, so that a log led to the target leaves text there for
  // the last check to find.
  if (log) log->append("leaked\n");
  EXPECT_EQ(contents(target), "");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnsafeLogPath,
    ::testing::Values(UnsafeLog{"FileIsALink",
                                [](const std::string& s) {
                                  ::mkdir((s + "/logs").c_str(), 0700);
                                  ::symlink((s + "/elsewhere").c_str(), (s + "/logs/server.log").c_str());
                                  return s + "/logs/server.log";
                                }},
                      UnsafeLog{"DirectoryIsALink",
                                [](const std::string& s) {
                                  ::mkdir((s + "/real").c_str(), 0700);
                                  ::symlink((s + "/real").c_str(), (s + "/logs").c_str());
                                  // The real directory is 0700, so nothing but the link in the
                                  // path is wrong.
                                  return s + "/logs/server.log";
                                }},
                      UnsafeLog{"DirectoryOthersMayWrite",
                                [](const std::string& s) {
                                  ::mkdir((s + "/logs").c_str(), 0700);
                                  ::chmod((s + "/logs").c_str(), 0777);
                                  // The mode is set by a separate chmod because mkdir's mode
                                  // passes through the umask: with 022, asking for 0777 would give
                                  // 0755 and others could not write.
                                  return s + "/logs/server.log";
                                }},
                      UnsafeLog{"FileOthersMayRead",
                                [](const std::string& s) {
                                  ::mkdir((s + "/logs").c_str(), 0700);
                                  std::ofstream(s + "/logs/server.log") << "";
                                  ::chmod((s + "/logs/server.log").c_str(), 0644);
                                  // A new file's mode depends on the umask too, and under 077 it
                                  // would already be private, so chmod makes it readable by others
                                  // in any environment.
                                  return s + "/logs/server.log";
                                }},
                      UnsafeLog{"NotAFile",
                                [](const std::string& s) {
                                  ::mkdir((s + "/logs").c_str(), 0700);
                                  ::mkfifo((s + "/logs/server.log").c_str(), 0600);
                                  // Owner and mode are fine here and only the type is wrong. A
                                  // plain write-only open of a FIFO waits for a reader, so the
                                  // refusal also has to come without blocking.
                                  return s + "/logs/server.log";
                                }},
                      UnsafeLog{"Relative",
                                [](const std::string&) { return std::string("logs/server.log"); }},
                      UnsafeLog{"DotDot", [](const std::string& s) { return s + "/logs/../elsewhere"; }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace audio_server
