// The private daemon itself, judged by PipeWire's tools alone: what the
// engine tests stand on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "pipewire/pipewire_environment.h"
#include "support/pipewire_tools.h"
#include "support/server_fixture.h"

namespace pwtest {
namespace {

using testsupport::Json;

// A set folds equal names together, so two nodes with one name would count as one here.
std::set<std::string> nodeNames(const std::vector<Json>& nodes) {
  std::set<std::string> names;
  for (const Json& node : nodes) names.insert(testsupport::nodeProp(node, "node.name"));
  return names;
}

TEST(PrivateDaemon, MakesTheFakeDevicesAndDefaultsItIsConfiguredWith) {
  auto& pw = freshDaemon();
  const auto graph = testsupport::dumpGraph(pw);
  // The whole set is compared, so an extra sink fails this as surely as a missing one.
  EXPECT_EQ(nodeNames(graph.nodes({"Audio/Sink"})), (std::set<std::string>{"speakers", "headphones"}));
  EXPECT_EQ(nodeNames(graph.nodes({"Audio/Source"})), (std::set<std::string>{"microphone"}));
  EXPECT_EQ(testsupport::nodeProp(graph.node("headphones"), "node.description"), "Test Headphones");
  // WirePlumber gave each sink its ports: two playback channels, no more.
  EXPECT_EQ(graph.ports(graph.node("speakers")["id"].get<std::uint32_t>(), "in").size(), 2U);
  EXPECT_EQ(graph.ports(graph.node("speakers")["id"].get<std::uint32_t>(), "out").size(), 0U) << "monitors aside";
  EXPECT_FALSE(graph.ports(graph.node("microphone")["id"].get<std::uint32_t>(), "out").empty());

  const auto defaults = testsupport::readMetadata(pw, "default");
  // The higher priority.session wins.
  EXPECT_EQ(testsupport::nameInValue(defaults.at("default.audio.sink")), "speakers");
  EXPECT_EQ(testsupport::nameInValue(defaults.at("default.audio.source")), "microphone");
  const auto settings = testsupport::readMetadata(pw, "settings");
  EXPECT_EQ(settings.at("clock.rate"), "48000");
  EXPECT_EQ(settings.at("clock.allowed-rates"), "[ 44100, 48000, 96000 ]");
  // 0 means that no rate is forced, so the graph runs by clock.rate and the allowed rates.
  EXPECT_EQ(settings.at("clock.force-rate"), "0");
}

TEST(PrivateDaemon, LivesInPrivateDirectoriesAndTwoInstancesNeverMeet) {
  auto& first = freshDaemon();
  struct stat info {};
  ASSERT_EQ(::stat(first.runtimeDir().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 lets in the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  EXPECT_TRUE(std::filesystem::exists(first.runtimeDir() + "/pipewire-0"));

  // Kept outside the block, because the checks after it need the PIDs and the path once the second
  // instance is destroyed.
  std::string secondRoot;
  pid_t secondPipeWire = -1, secondWirePlumber = -1;
  {
    testsupport::PrivatePipeWire second;
    secondRoot = std::filesystem::path(second.runtimeDir()).parent_path();
    secondPipeWire = second.pipewirePid();
    secondWirePlumber = second.wireplumberPid();
    // object.linger keeps the node alive after pw-cli disconnects; without it the node would be
    // gone before the dump below could show it.
    const auto created = second.tool(
        "pw-cli", {"create-node", "adapter",
                   "{ factory.name=support.null-audio-sink node.name=only_in_second media.class=Audio/Sink "
                   "object.linger=true audio.position=[ FL FR ] }"});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_FALSE(testsupport::dumpGraph(second).node("only_in_second").is_null());
    EXPECT_TRUE(testsupport::dumpGraph(first).node("only_in_second").is_null());
  }
  // Stopped by PID, reaped, and its directories gone with it.
  EXPECT_EQ(::kill(secondPipeWire, 0), -1);
  EXPECT_EQ(::kill(secondWirePlumber, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(secondRoot));
  // Three are the two sinks and the microphone, without the node made in the second instance.
  EXPECT_EQ(testsupport::dumpGraph(first).audioDevices().size(), 3U) << "the first instance still serves";
}

TEST(PrivateDaemon, ATestProcessThatDiesLeavesNoDaemonBehind) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Dies the way a crashing test does: no destructor runs.
    ::close(ends[0]);
    try {
      testsupport::PrivatePipeWire orphaned;
      const pid_t pids[2] = {orphaned.pipewirePid(), orphaned.wireplumberPid()};
      const std::string root = std::filesystem::path(orphaned.runtimeDir()).parent_path();
      // The PIDs go first because their size is fixed; the path follows without a terminator. The
      // parent reads in the same order.
      if (::write(ends[1], pids, sizeof pids) != sizeof pids) ::_exit(3);
      if (::write(ends[1], root.data(), root.size()) < 0) ::_exit(3);
    } catch (...) {
    }
    ::_exit(2);
  }
  ::close(ends[1]);
  pid_t pids[2] = {-1, -1};
  // Asks for exactly the two PIDs, so the path stays in the pipe for the next read even if both
  // writes have already arrived.
  const ssize_t got = ::read(ends[0], pids, sizeof pids);
  char root[256] = {};
  // One byte less than the buffer, so the zero fill still terminates the longest path that fits.
  const ssize_t rootSize = ::read(ends[0], root, sizeof root - 1);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof pids)) << "the child's daemon came up";
  // The daemons were started by the child, not by this process, so waitpid() cannot be used on
  // them.
  for (const pid_t pid : pids) EXPECT_TRUE(testsupport::waitForExit(pid, 10)) << pid;
  // No destructor ran in the child to remove its directories, so the test does it here.
  if (rootSize > 0) testsupport::removeTree(root);
}

// pw-record --target falls back to the default sink's monitor (the default
// source without stream.capture.sink) when the target does not exist, so the
// pitch tells what was really recorded.
TEST(PrivateDaemon, RecordingASinkMonitorHearsWhatPlaysOnThatSinkAlone) {
  auto& pw = freshDaemon();
  // Each tone lasts 8 seconds because it has to outlast the three one-second recordings below,
  // with the time each takes to start.
  const auto onHeadphones = testsupport::startPwPlay(pw, testsupport::writeToneWav(pw, 1000, 8), "headphones");
  const auto onSpeakers = testsupport::startPwPlay(pw, testsupport::writeToneWav(pw, 600, 8), "speakers");
  struct Case {
    std::string target;
    double frequency;
  };
  // The last case proves the fallback: a sink that does not exist yields the 600 Hz of the default
  // sink, speakers. Hearing 1000 Hz for headphones therefore means that the target was really
  // found.
  for (const Case& c : {Case{"headphones", 1000}, Case{"speakers", 600}, Case{"no_such_sink", 600}}) {
    SCOPED_TRACE(c.target);
    const auto tone = testsupport::analyseTone(testsupport::recordSink(pw, c.target, 1.0));
    // Loudness comes first, since the pitch of a silent recording would mean nothing.
    EXPECT_GT(tone.rms, 0.05);
    // Within 3 percent, 600 Hz allows 582 to 618 and 1000 Hz allows 970 to 1030, so neither tone
    // can pass for the other.
    EXPECT_NEAR(tone.frequency, c.frequency, c.frequency * 0.03);
  }
  // Only the player on the speakers is ended. The one on the headphones may still be playing, and
  // the speakers' monitor must not pick it up.
  onSpeakers->signal(SIGTERM);
  onSpeakers->wait(5);
  EXPECT_LT(testsupport::analyseTone(testsupport::recordSink(pw, "speakers", 0.5)).rms, 0.001) << "silent once it ends";
}

TEST(PipeWireToolOutput, WpctlVolumeLinesParseAndOthersDoNot) {
  struct Case {
    std::string line;
    std::optional<double> volume;
    bool muted;
  };
  // "[MUTED]" without a number is no volume at all, so the whole line is refused; a trailing
  // newline is optional.
  for (const Case& c : {Case{"Volume: 0.40 [MUTED]\n", 0.40, true}, Case{"Volume: 1.00\n", 1.0, false},
                        Case{"Volume: 0.00", 0.0, false}, Case{"Volume: [MUTED]\n", std::nullopt, false},
                        Case{"Translate ID error\n", std::nullopt, false}, Case{"", std::nullopt, false}}) {
    SCOPED_TRACE(c.line);
    const auto parsed = testsupport::parseWpctlVolume(c.line);
    // Fatal on a mismatch, so that *c.volume below is read only when it holds a value.
    ASSERT_EQ(parsed.has_value(), c.volume.has_value());
    if (parsed) {
      EXPECT_DOUBLE_EQ(parsed->volume, *c.volume);
      EXPECT_EQ(parsed->muted, c.muted);
    }
  }
  EXPECT_EQ(testsupport::nameInValue(R"({"name":"speakers"})"), "speakers");
  // A value that is valid JSON but no object gives an empty name, not an exception.
  EXPECT_EQ(testsupport::nameInValue("-1"), "");
}

}  // namespace
}  // namespace pwtest
