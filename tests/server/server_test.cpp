// The server as a process: its socket, its life and death, its idleness and
// clients that misbehave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hal/audio_codes.h"
#include "posix/unique_fd.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/channel.h"
#include "server/protocol/unix_socket.h"
#include "support/background_process.h"
#include "support/process_usage.h"
#include "support/scratch_dir.h"
#include "support/server_fixture.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using nlohmann::json;
using testsupport::cpuTicks;
using testsupport::TestServer;

// Sends one request and hands back the answer. Notifications that arrive meanwhile land in a local
// vector and are dropped, so a test that needs them must call the channel itself. An empty result
// is passed on unchanged.
std::optional<audio_server::wire::Response> call(audio_server::wire::Channel& channel, audio_server::wire::Request request) {
  std::vector<audio_server::wire::Notification> notices;
  return channel.call(std::move(request), notices);
}

TEST(ServerProcess, AnIdleServerUsesNoCPU) {
  TestServer server;
  // A full request and answer comes first, so that start-up work is done before the first reading
  // and does not count as idle use.
  server.state();
  const long before = cpuTicks(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = cpuTicks(server.pid());
  // Two ticks leave room for accounting noise over the two seconds; a loop that kept polling
  // without sleeping would use far more.
  EXPECT_LE(after - before, 2) << "an idle server must sleep, not poll";
}

// Only what happens wakes it: no timer runs while a client that holds nothing is far from idle.
TEST(ServerProcess, AnIdleServerSleepsUntilSomethingHappens) {
  TestServer server;
  server.state();
  // The answer's own wakeup is over by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = testsupport::contextSwitches(server.pid());
  // A count of zero would mean the reading itself failed, and two failed readings would compare
  // equal below and pass the test.
  ASSERT_GT(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Exact equality, unlike the tolerance in the CPU test: one short wakeup costs almost no CPU
  // time but still raises this count.
  EXPECT_EQ(testsupport::contextSwitches(server.pid()), before) << "an idle server woke up";
  // The ping wakes the server, so it has to come after the second reading. It shows that the
  // unchanged count came from a sleeping server and not from a hung one.
  EXPECT_EQ(server.ctl({"ping"})["pid"], server.pid()) << "it still answers";
}

// A client that finds the path gone starts another server, which waits for this one's lock.
TEST(ServerProcess, EndsOnceItsSocketPathNoLongerLeadsToIt) {
  // Runs the same check for a path that is gone and for a path that now names somebody else's
  // socket. In both the server has to notice by itself, since no signal or request is sent after
  // the change, and exit with status 1.
  const struct {
    const char* name;
    void (*change)(const std::string& path);
  } rows[] = {
      {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
      {"replaced",
       [](const std::string& path) {
         // bind() fails on a path that exists, so the new socket is bound beside it and renamed
         // over it. The rename is atomic: the server sees either its own socket or the other one,
         // with no moment in which the path is missing. The file outlives the descriptor, which
         // closes when the lambda returns.
         const std::string other = path + ".new";
         const posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // Copies at most one byte less than the field holds; the address was zeroed, so the last
         // byte stays a terminator.
         std::strncpy(address.sun_path, other.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server;
    server.state();
    row.change(server.socketPath());
    // This wait must leave the child unreaped, because the waitpid() below still has to collect
    // its exit status.
    ASSERT_TRUE(testsupport::waitForExit(server.pid(), 10));
    int status = -1;
    ASSERT_EQ(::waitpid(server.pid(), &status, 0), server.pid());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // The expected value differs by row: after "removed" nothing may be at the path, after
    // "replaced" the other socket must still be there.
    EXPECT_EQ(std::filesystem::exists(server.socketPath()), std::string(row.name) == "replaced")
        << "a replacement is not ours to remove";
  }
}

TEST(ServerProcess, SocketIsPrivateAndGoesAwayOnSIGTERM) {
  std::string path;
  std::string lock;
  {
    TestServer server;
    path = server.socketPath();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // The lock file beside the socket holds the server's pid as plain text.
    std::ifstream(path + ".lock") >> lock;
    EXPECT_EQ(lock, std::to_string(server.pid()));
    EXPECT_EQ(server.ctl({"ping"})["pid"], server.pid());

    // The destructor's SIGTERM must end it even with a client connected.
    const posix::UniqueFd client(audio_server::wire::connectUnix(path));
    ASSERT_TRUE(client);
    const pid_t pid = server.pid();
    ::kill(pid, SIGTERM);
    // kill() returns before the server has reacted, so the path is polled every 10 ms. Running out
    // of time only ends the loop; the check after it is what fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(ServerProcess, CtlShutdownAnswersThenEndsTheServerAndItsSocket) {
  TestServer server;
  const auto result = server.ctlRaw({"shutdown"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The answer carries the pid of the server that is about to end, so the reply has to be written
  // before the shutdown takes effect.
  EXPECT_EQ(json::parse(result.out, nullptr, false)["pid"], server.pid()) << result.out;
  ASSERT_TRUE(testsupport::waitForExit(server.pid(), 10));
  int status = -1;
  ASSERT_EQ(::waitpid(server.pid(), &status, 0), server.pid());
  // A requested shutdown is a normal end with status 0, in contrast to the status 1 of a server
  // that lost its socket path.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(server.socketPath()));
}

TEST(ServerProcess, ASecondServerOnTheSamePathSaysWhoServesItAndLeaves) {
  TestServer server;
  // runProcess returns once the second server has exited by itself. Finding the path already
  // served counts as success, so the status is 0 and the explanation is a JSON event on stderr.
  const auto second = testsupport::runProcess(TAVRIN_SERVER_BIN, {"serve", "--socket", server.socketPath()});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  const json said = json::parse(second.err, nullptr, false);
  EXPECT_EQ(said["event"], "already_served") << second.err;
  EXPECT_EQ(said["socket"], server.socketPath());
  EXPECT_NE(said["message"].get<std::string>().find("pid " + std::to_string(server.pid())), std::string::npos)
      << second.err;
  EXPECT_EQ(server.state()["devices"].size(), 4U) << "the first one still serves";
}

TEST(ServerProcess, SaysWhereItServesAndHoldsNoDirectory) {
  const testsupport::ScratchDir scratch;
  const std::string& directory = scratch.path();
  // Started with a relative path from inside the directory.
  std::error_code ignored;
  const auto previous = std::filesystem::current_path();
  // A child inherits the working directory of its parent at the moment it starts. The test
  // therefore changes directory just around the launch and changes back at once, before anything
  // else depends on it.
  std::filesystem::current_path(directory);
  testsupport::BackgroundProcess serve(TAVRIN_SERVER_BIN, {"serve", "--socket", "sock"});
  std::filesystem::current_path(previous);
  ASSERT_TRUE(testsupport::waitForSocket(directory + "/sock", 20, serve.pid()));
  // A server that stayed in its starting directory would keep that file system busy. If the link
  // cannot be read the result is an empty path, which fails the comparison without throwing.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(serve.pid()) + "/cwd", ignored), "/");
  serve.signal(SIGTERM);
  const auto result = serve.wait(10);
  ASSERT_TRUE(result);
  const json said = json::parse(result->err, nullptr, false);
  EXPECT_EQ(said["event"], "serving") << result->err;
  // The server was given only "sock" but reports the absolute path, which stays meaningful after
  // it has moved to "/".
  EXPECT_EQ(said["socket"], directory + "/sock");
  EXPECT_EQ(said["pid"], serve.pid());
  EXPECT_FALSE(std::filesystem::exists(directory + "/sock")) << "its own socket goes with it";
}

TEST(ServerProcess, AnotherUsersSocketAtThePathIsNotTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file to another user";
  const testsupport::ScratchDir scratch;
  const std::string& directory = scratch.path();
  const std::string path = directory + "/sock";
  // A socket file of uid 65534 that nobody answers on.
  {
    // Closing a bound Unix socket does not remove its file, so after this block the path looks
    // like one left by a dead server. Only the owner set by chown() tells it apart from the stale
    // socket in the next test, which is replaced.
    const posix::UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte copies the string's terminator.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);

  const auto serve = testsupport::runProcess(TAVRIN_SERVER_BIN, {"serve", "--socket", path});
  EXPECT_EQ(serve.exitCode, 1);
  const json said = json::parse(serve.err, nullptr, false);
  EXPECT_NE(said["error"].get<std::string>().find("another user's socket (owned by uid 65534)"),
            std::string::npos)
      << serve.err;
  EXPECT_TRUE(std::filesystem::exists(path)) << "left as it was";
}

TEST(ServerProcess, AStaleSocketFromADeadServerIsReplaced) {
  std::string path;
  {
    TestServer first;
    path = first.socketPath();
    ::kill(first.pid(), SIGKILL);
    // Start another server on the path while the dead one's socket file remains.
    for (int i = 0; i < 500; ++i) {
      // SIGKILL gives the server no chance to remove its socket and takes effect a little later.
      // The loop tries up to 500 times, 10 ms apart, about five seconds, until a connection is
      // refused.
      if (!posix::UniqueFd(audio_server::wire::connectUnix(path))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    testsupport::RunOptions options;
    options.timeoutSeconds = 1;
    // serve runs until killed: the timeout ends it, after it has answered.
    std::thread serve([&] { testsupport::runProcess(TAVRIN_SERVER_BIN, {"serve", "--socket", path}, options); });
    // Checked while the thread's server is still running. This has to be EXPECT: a failed ASSERT
    // would return before join(), and destroying a joinable thread terminates the whole test
    // program.
    EXPECT_TRUE(testsupport::waitForSocket(path, 10));
    serve.join();
  }
}

TEST(ServerProcess, MisbehavingClientsAreDroppedWhileOthersAreServed) {
  TestServer server;
  // Garbage, an oversized frame, a half-sent request and a vanishing caller.
  const posix::UniqueFd garbage(audio_server::wire::connectUnix(server.socketPath()));
  ASSERT_TRUE(garbage);
  // The length 12 is given explicitly because a string built from the literal alone would stop at
  // its first zero byte.
  ASSERT_TRUE(audio_server::wire::sendAll(garbage.get(), std::string("\x08\0\0\0garbage!", 12)));
  const posix::UniqueFd huge(audio_server::wire::connectUnix(server.socketPath()));
  // Read as a little-endian number these four bytes are 0x7fffffff, or 2147483647. Nothing follows
  // them, so the server has to hang up on the announcement alone and not wait for a body.
  ASSERT_TRUE(audio_server::wire::sendAll(huge.get(), std::string("\xff\xff\xff\x7f", 4)));
  posix::UniqueFd half(audio_server::wire::connectUnix(server.socketPath()));
  std::string frame;
  // Encoded once and used twice: half of it goes out here, and the vanishing caller later sends it
  // whole.
  audio_server::wire::encode(audio_server::wire::Request{1, audio_server::wire::Call::ctl, 0, {}, 0, {}, R"({"verb":"state"})"}, frame);
  ASSERT_TRUE(audio_server::wire::sendAll(half.get(), frame.substr(0, frame.size() / 2)));
  {
    // Registers a listener, asks, and leaves without reading the answer.
    audio_server::wire::Channel vanishing(audio_server::wire::connectUnix(server.socketPath()));
    audio_server::wire::Request listen;
    listen.call = audio_server::wire::Call::addListener;
    listen.object = kAudioObjectSystemObject;
    listen.address = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    // Waiting for this answer makes sure the listener is registered before its client leaves;
    // otherwise the final count of zero would prove nothing.
    ASSERT_EQ(call(vanishing, listen)->status, 0);
    // Written straight to the descriptor, since call() would stay to read the answer.
    ASSERT_TRUE(audio_server::wire::sendAll(vanishing.fd(), frame));
  }
  for (const int fd : {garbage.get(), huge.get()}) {
    char byte;
    // recv() blocks until the server acts. Zero means an orderly close; a byte of data or an error
    // would fail the check.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the server hangs up on a bad stream";
  }
  // Held open until now, so the server had an unfinished request pending while it dealt with the
  // others. Closing it also ends a stream in the middle of a frame.
  half.reset();

  // Notifications for the departed listener go nowhere; the server carries on.
  server.ctl({"add-device", "--uid", "late"});
  audio_server::wire::Channel channel(audio_server::wire::connectUnix(server.socketPath()));
  const auto response = call(channel, {0, audio_server::wire::Call::ctl, 0, {}, 0, {}, R"({"verb":"state"})"});
  ASSERT_TRUE(response);
  const json state = audio_server::wire::decodeJson(response->data).value_or(json());
  // The four default devices and "late".
  EXPECT_EQ(state["devices"].size(), 5U);
  EXPECT_EQ(state["listeners"], 0) << "a departed client's listeners are removed";
}

TEST(ServerProcess, ServesAProfileAndRefusesABrokenOne) {
  TestServer server(json{{"devices", {{{"uid", "Only"}, {"out", 6}}}}, {"processes", {{{"pid", 9}}}}});
  const json state = server.state();
  // One device and not five: a profile takes the place of the default devices instead of adding to
  // them.
  ASSERT_EQ(state["devices"].size(), 1U);
  EXPECT_EQ(state["devices"][0]["outputChannels"], 6);
  EXPECT_EQ(state["processes"][0]["pid"], 9);

  const testsupport::ScratchDir scratch;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server opens it.
  std::ofstream(scratch.path() + "/p.json") << R"({"devices": [{"uid": "x", "oops": 1}]})";
  const auto broken = testsupport::runProcess(
      TAVRIN_SERVER_BIN, {"serve", "--socket", scratch.path() + "/s", "--profile", scratch.path() + "/p.json"});
  EXPECT_EQ(broken.exitCode, 2);
  EXPECT_NE(json::parse(broken.err)["error"].get<std::string>().find("oops"), std::string::npos);
}

TEST(ServerCtl, PrintsOneJSONLineOrAJSONErrorWithAFailingStatus) {
  TestServer server;
  // Status 0 is a command carried out, 2 a command line that is refused as malformed, and 1 a
  // well-formed command that cannot be done, such as removing a device that is not there.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  // The rows share one server and run in order. "U" is added by the second row, used by the next
  // two and removed later, which is why the last two rows, naming it again, expect status 1.
  const Case cases[] = {
      {{"add-process", "--pid", "31", "--bundle", "com.example", "--output", "1"}, 0},
      {{"add-device", "--uid", "U", "--in", "2", "--out", "0", "--rate", "22050"}, 0},
      {{"set-default", "--input", "U"}, 0},
      {{"set-rate", "--uid", "U", "--rate", "32000"}, 0},
      {{"fail", "--call", "get", "--status", "!obj", "--selector", "dIn", "--times", "2"}, 0},
      {{"fail", "--call", "get_string", "--no-string", "--object", "2"}, 0},
      {{"fail", "--call", "get", "--short", "4"}, 0},
      {{"clear-faults"}, 0},
      {{"notify", "--object", "1", "--selector", "dev#"}, 0},
      {{"remove-process", "--pid", "31"}, 0},
      {{"remove-device", "--uid", "U"}, 0},
      {{"add-process", "--pid", "x"}, 2},
      {{"add-process", "--colour", "red"}, 2},
      {{"frobnicate"}, 2},
      {{"fail", "--call", "get", "--status", "toolong"}, 2},
      // One thing named two ways is refused before anything is sent.
      {{"remove-device", "--uid", "BuiltInSpeakerDevice", "--id", "3"}, 2},
      {{"set-default", "--output", "HDMIDisplayDevice", "--output-id", "0"}, 2},
      {{"remove-device", "--uid", "U"}, 1},
      {{"set-alive", "--uid", "U", "--alive", "0"}, 1},
  };
  for (const auto& c : cases) {
    const auto result = server.ctlRaw(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(result.exitCode, c.exitCode) << shown << result.err;
    const std::string& line = c.exitCode == 0 ? result.out : result.err;
    // Must stop here on empty output: find() would return npos, and size() - 1 would wrap around
    // to the same value, so the one-line check below would pass.
    ASSERT_FALSE(line.empty()) << shown;
    // The first newline is also the last character, so there is exactly one line and it is
    // terminated.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << shown;
    // With exceptions turned off, bad JSON yields a discarded value, and the failure can name the
    // command that printed it.
    const json parsed = json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << shown;
    if (c.exitCode != 0) {
      EXPECT_TRUE(parsed.contains("error")) << shown;
    }
    EXPECT_EQ((c.exitCode == 0 ? result.err : result.out), "") << shown;
  }

  const json after = server.state();
  // "U" came and went, so the count is back at four. Had the command naming both a uid and an id
  // removed the speaker, it would be three.
  EXPECT_EQ(after["devices"].size(), 4U) << "a refused remove-device removed something";
  EXPECT_EQ(after["defaultOutput"], 2) << "a refused set-default changed the default";

  // Here the option stands before the verb; the next call puts it after.
  const auto socketFirst =
      testsupport::runProcess(TAVRIN_SERVER_BIN, {"ctl", "--socket", server.socketPath(), "ping"});
  EXPECT_EQ(socketFirst.exitCode, 0) << socketFirst.err;

  // With nobody at the path the client still has to print its error as JSON. Only a non-zero
  // status is required, not a particular one.
  const auto nobody =
      testsupport::runProcess(TAVRIN_SERVER_BIN, {"ctl", "state", "--socket", "/tmp/no-such-sim-socket"});
  EXPECT_NE(nobody.exitCode, 0);
  EXPECT_TRUE(json::parse(nobody.err).contains("error"));
}

}  // namespace
