// The server at the edge of its resources: out of descriptors it waits
// instead of spinning, and the memory its clients make it hold is bounded
// for all of them together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "hal/audio_codes.h"
#include "posix/unique_fd.h"
#include "server/protocol/channel.h"
#include "server/protocol/frame_reader.h"
#include "server/protocol/unix_socket.h"
#include "server/protocol/wire.h"
#include "server/server/client_limits.h"
#include "support/background_process.h"
#include "support/process_usage.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"
#include "support/server_fixture.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testsupport::BackgroundProcess;
using testsupport::cpuTicks;
using testsupport::openDescriptors;
using testsupport::peakResidentKiB;
using testsupport::residentKiB;

std::string ctlFrame(const std::string& text) {
  std::string frame;
  audio_server::wire::encode(
      audio_server::wire::Request{1, audio_server::wire::Call::ctl, 0, {}, 0, {}, text}, frame);
  return frame;
}

bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// The peer has hung up on us: end of stream or a reset, nothing else pending.
bool hungUp(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// `serve` with RLIMIT_NOFILE lowered in the child before exec (soft, hard).
class LimitedServer {
 public:
  LimitedServer(rlim_t soft, rlim_t hard, std::vector<std::string> more = {}) {
    char pattern[] = "/tmp/tavrin-sim-limit-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    socket_ = directory_ + "/sock";
    std::vector<std::string> args{TAVRIN_SERVER_BIN, "serve", "--socket", socket_};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const rlimit limit{soft, hard};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the standard three come along, so the limit is all the server has.
      ::syscall(SYS_close_range, 3U, ~0U, 0U);
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (!testsupport::waitForSocket(socket_, 20, pid_))
      throw std::runtime_error("the server did not come up");
  }
  ~LimitedServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    testsupport::removeTree(directory_);
  }
  LimitedServer(const LimitedServer&) = delete;
  LimitedServer& operator=(const LimitedServer&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& socketPath() const { return socket_; }

 private:
  std::string directory_;
  std::string socket_;
  pid_t pid_ = -1;
};

TEST(ServerLimits, OutOfDescriptorsTheServerWaitsAndServesAgainWhenAClientLeaves) {
  constexpr rlim_t kLimit = 24;
  LimitedServer server(kLimit, kLimit);

  // Clients that each send a ping at once: the server answers those it has
  // accepted, the rest wait in its backlog.
  std::vector<posix::UniqueFd> answered;
  std::vector<posix::UniqueFd> waiting;
  while (waiting.size() < 4) {
    posix::UniqueFd client(audio_server::wire::connectUnix(server.socketPath()));
    ASSERT_TRUE(client) << "the backlog holds more than this";
    ASSERT_TRUE(audio_server::wire::sendAll(client.get(), ctlFrame(R"({"verb":"ping"})")));
    if (waiting.empty() && readable(client.get(), 5000)) {
      answered.push_back(std::move(client));
    } else {
      waiting.push_back(std::move(client));
    }
    ASSERT_LT(answered.size(), kLimit) << "the limit did not hold";
  }
  ASSERT_FALSE(answered.empty());
  for (const auto deadline = Clock::now() + std::chrono::seconds(10);
       openDescriptors(server.pid()) < static_cast<long>(kLimit) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(openDescriptors(server.pid()), static_cast<long>(kLimit)) << "the server is at its limit";

  // A server that kept retrying accept() would use a core for the interval.
  const long before = cpuTicks(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long used = cpuTicks(server.pid()) - before;
  const long interval = 3 * ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(used, interval / 10) << "ticks used at the limit: " << used << " of " << interval;

  // One leaves; the first one waiting gets its descriptor and its answer.
  answered.pop_back();
  EXPECT_TRUE(readable(waiting.front().get(), 20000)) << "the server serves again once a client has left";
  answered.clear();
  waiting.clear();
  EXPECT_TRUE(testsupport::waitForSocket(server.socketPath(), 20));
}

// A process that connects `count` times and then holds its connections,
// sending nothing, until the holder is destroyed.
class IdleConnections {
 public:
  IdleConnections(const std::string& socket, std::size_t count) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // A server that accepts nothing leaves the rest unconnected, not this process stuck.
      for (std::size_t i = 0, tries = 0; i < count && tries < 2000; ++tries) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          ++i;
          continue;
        }
        ::close(fd);
        ::usleep(5000);
      }
      ::close(ready[1]);
      for (;;) ::pause();  // until killed
    }
    ::close(ready[1]);
    char byte = 0;
    [[maybe_unused]] const auto got = ::read(ready[0], &byte, 1);  // end of file once it is connected
    ::close(ready[0]);
  }
  ~IdleConnections() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

 private:
  pid_t pid_ = -1;
};

// About a thousand idle connections once left every new client failing with
// 'stop': the server was out of descriptors. One process keeps only its
// bound, and the server's soft limit (here below what all of them need) is
// raised to the hard one.
TEST(ServerLimits, IdleConnectionsFromOneProcessOrManyLeaveNewClientsServed) {
  constexpr std::size_t kHolders = 18;
  LimitedServer server(512, 4096);
  // The start-up probe was a connection of this process too: the count is
  // ours alone once the server has let go of it and its descriptors settle.
  long settled = -1;
  for (int same = 0, tries = 0; same < 3 && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = openDescriptors(server.pid());
    same = now == settled ? same + 1 : 0;
    settled = now;
  }
  std::vector<posix::UniqueFd> own;
  for (std::size_t i = 0; i < 3 * audio_server::kMaxConnectionsPerProcess; ++i) {
    own.emplace_back(audio_server::wire::connectUnix(server.socketPath()));
    ASSERT_TRUE(own.back()) << "connection " << i;
  }
  std::vector<std::unique_ptr<IdleConnections>> others;
  for (std::size_t i = 0; i < kHolders; ++i) {
    others.push_back(
        std::make_unique<IdleConnections>(server.socketPath(), audio_server::kMaxConnectionsPerProcess));
  }

  const std::size_t overBound = own.size() - audio_server::kMaxConnectionsPerProcess;
  std::vector<bool> closed(own.size(), false);
  std::size_t closedCount = 0;
  for (const auto deadline = Clock::now() + std::chrono::seconds(20);
       closedCount < overBound && Clock::now() < deadline;) {
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (!closed[i] && hungUp(own[i].get())) {
        closed[i] = true;
        ++closedCount;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(closedCount, overBound) << "one process keeps its bound of connections, no more";

  testsupport::RunOptions options;
  options.env = {{"TAVRIN_AUDIO_SERVER_SOCKET", server.socketPath()}};
  options.timeoutSeconds = 60;
  const auto status = testsupport::runProcess(TAVRIN_HELPER_BIN, {"status"}, options);
  EXPECT_EQ(status.exitCode, 0) << status.err;
  const long held = openDescriptors(server.pid());
  std::printf("server descriptors with %zu idle clients held: %ld\n",
              (kHolders + 1) * audio_server::kMaxConnectionsPerProcess, held);
  EXPECT_GT(held, static_cast<long>((kHolders + 1) * audio_server::kMaxConnectionsPerProcess))
      << "the others' connections are all held";
}

// What a connection holds decides whether its quiet ends it; the period is
// short here, 60 s by default.
TEST(ServerLimits, AConnectionHoldingNothingIsClosedOnceQuietForTheClientIdlePeriod) {
  const auto server = testsupport::TestServer::launched({{"--client-idle", "0.5"}, {}});
  audio_server::wire::Request ping;
  ping.call = audio_server::wire::Call::ctl;
  ping.data = R"({"verb":"ping"})";
  audio_server::wire::Request listen;
  listen.call = audio_server::wire::Call::addListener;
  listen.object = kAudioObjectSystemObject;
  listen.address = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  std::string half;
  audio_server::wire::encode(ping, half);
  half.resize(half.size() / 2);
  const struct {
    const char* what;
    std::optional<audio_server::wire::Request> call;
    std::string raw;  // sent after the call
    bool closed;
  } cases[] = {
      {"sent nothing", std::nullopt, "", true},
      {"was answered, then sent nothing", ping, "", true},
      {"stopped in the middle of a frame", std::nullopt, half, true},
      {"holds a listener", listen, "", false},
  };
  std::vector<std::unique_ptr<audio_server::wire::Channel>> channels;
  std::vector<audio_server::wire::Notification> notices;
  for (const auto& c : cases) {
    channels.push_back(
        std::make_unique<audio_server::wire::Channel>(audio_server::wire::connectUnix(server->socketPath())));
    if (c.call) {
      const auto answer = channels.back()->call(*c.call, notices);
      ASSERT_TRUE(answer && answer->status == 0) << c.what;
    }
    if (!c.raw.empty()) {
      ASSERT_TRUE(audio_server::wire::sendAll(channels.back()->fd(), c.raw));
    }
  }
  // A recorder: a stream, and nothing sent once it runs.
  testsupport::ScratchDir dir;
  BackgroundProcess recorder(TAVRIN_SERVER_BIN, {"record", "--uid", "BuiltInMicrophoneDevice", "--out",
                                                 dir.path() + "/mic.wav", "--socket", server->socketPath()});

  const auto settled = Clock::now() + std::chrono::seconds(3);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (cases[i].closed) {
      EXPECT_TRUE(readable(channels[i]->fd(), 20000) && hungUp(channels[i]->fd())) << "closed";
    } else {
      std::this_thread::sleep_until(settled);
      const auto answer = channels[i]->call(ping, notices);
      EXPECT_TRUE(answer && answer->status == 0) << "still served after six quiet periods";
    }
  }
  std::this_thread::sleep_until(settled);
  EXPECT_FALSE(recorder.wait(0)) << "the recorder's stream was ended";
  EXPECT_EQ(server->ctl({"ping"})["pid"], server->pid()) << "the test's own quiet connection is replaced";
}

TEST(ServerLimits, ClientsOverTheTotalMemoryBoundAreDroppedWhileOthersAreServed) {
  testsupport::TestServer server;
  // A well-behaved client with a listener on the device list.
  audio_server::wire::Channel watcher(audio_server::wire::connectUnix(server.socketPath()));
  std::vector<audio_server::wire::Notification> notices;
  audio_server::wire::Request listen;
  listen.call = audio_server::wire::Call::addListener;
  listen.object = kAudioObjectSystemObject;
  listen.address = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(watcher.call(listen, notices)->status, 0);

  // Clients that each register a listener and then hold a partial frame, each
  // within the bounds of one client, together well over the total.
  struct Hog {
    std::unique_ptr<audio_server::wire::Channel> channel;
    std::size_t bytes;
  };
  std::vector<Hog> hogs;
  const std::string body(audio_server::wire::kMaxBody, 'x');
  std::size_t offered = 0;
  for (std::size_t i = 0; offered <= audio_server::kMaxClientMemory + (8U << 20); ++i) {
    auto hog =
        std::make_unique<audio_server::wire::Channel>(audio_server::wire::connectUnix(server.socketPath()));
    ASSERT_EQ(hog->call(listen, notices)->status, 0) << "hog " << i;
    const std::size_t bytes = (2U << 20) + i * (128U << 10);
    ASSERT_LE(bytes, audio_server::wire::kMaxBody);
    const auto length = static_cast<std::uint32_t>(bytes + 1);
    const std::string head(reinterpret_cast<const char*>(&length), 4);
    // A hog dropped while it sends sees its send fail.
    if (audio_server::wire::sendAll(hog->fd(), head))
      audio_server::wire::sendAll(hog->fd(), std::string_view(body).substr(0, bytes));
    offered += bytes;
    hogs.push_back({std::move(hog), bytes});
  }

  // Once the server has read it all, the clients left hold no more than the bound.
  std::size_t kept = 0;
  std::size_t survivors = 0;
  json state;
  for (const auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
    state = server.state();
    kept = 0;
    survivors = 0;
    for (const auto& hog : hogs) {
      if (!hungUp(hog.channel->fd())) {
        kept += hog.bytes;
        ++survivors;
      }
    }
    if (kept <= audio_server::kMaxClientMemory && state["listeners"] == survivors + 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(kept, audio_server::kMaxClientMemory);
  EXPECT_LT(survivors, hogs.size()) << "someone over the bound is dropped";
  EXPECT_GT(survivors, 0U) << "only as many as needed are dropped";
  EXPECT_EQ(state["listeners"], survivors + 1) << "the dropped clients' listeners go with them";

  // The watcher is still served, notifications included.
  notices.clear();
  server.ctl({"add-device", "--uid", "after-the-hogs"});
  audio_server::wire::Request ping;
  ping.call = audio_server::wire::Call::ctl;
  ping.data = R"({"verb":"ping"})";
  const auto answer = watcher.call(ping, notices);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 0);
  for (const auto deadline = Clock::now() + std::chrono::seconds(10);
       notices.empty() && Clock::now() < deadline;) {
    watcher.drain(notices);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(notices.empty()) << "the device-list listener was called";
}

// A client that sends many small requests with large answers and takes none
// of them. Answering a whole read's worth first once took the server to
// 138 MB for 20,000 requests of a 124 KiB name (and to bad_alloc under a
// memory limit); now it stops reading that client until it takes its answers.
TEST(ServerLimits, AClientThatTakesNoAnswersIsNotReadUntilItDoes) {
  const struct {
    std::size_t nameBytes;
    std::uint32_t requests;
    std::uint32_t checked;  // answers then read and checked
  } cases[] = {{124U << 10, 20000, 200}, {1U << 20, 100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.requests) + " requests of a " + std::to_string(c.nameBytes >> 10) +
                 " KiB name");
    testsupport::TestServer server;
    const std::string name(c.nameBytes, 'n');
    const auto device =
        server.ctl({"add-device", "--uid", "big", "--name", name})["deviceID"].get<AudioObjectID>();
    std::string requests;
    for (std::uint32_t seq = 1; seq <= c.requests; ++seq) {
      audio_server::wire::Request get;
      get.seq = seq;
      get.call = audio_server::wire::Call::getString;
      get.object = device;
      get.address = {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
      audio_server::wire::encode(get, requests);
    }
    const long before = residentKiB(server.pid());

    posix::UniqueFd client(audio_server::wire::connectUnix(server.socketPath()));
    ASSERT_TRUE(client);
    std::size_t sent = 0;
    const auto sendSome = [&] {
      const ssize_t n = ::send(client.get(), requests.data() + sent, requests.size() - sent, MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      return n > 0;
    };
    // Send until the server has taken nothing for a second.
    for (auto quiet = Clock::now();
         sent < requests.size() && Clock::now() - quiet < std::chrono::seconds(1);) {
      if (sendSome()) {
        quiet = Clock::now();
      } else {
        pollfd p{client.get(), POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long peak = peakResidentKiB(server.pid());
    std::printf(
        "server resident memory, %u requests of a %zu KiB name: before %ld KiB, peak %ld KiB (%zu of %zu "
        "request bytes taken)\n",
        c.requests, c.nameBytes >> 10, before, peak, sent, requests.size());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers keep freed memory aside; without them the answers held are what grows.
    EXPECT_LT(peak - before, 48L << 10) << "the answers waiting are bounded";
#endif
    EXPECT_EQ(server.ctl({"ping"})["pid"], server.pid()) << "others are served meanwhile";

    // Once it takes its answers, it gets every one, in order, whole.
    audio_server::wire::FrameReader reader;
    std::uint32_t answered = 0;
    char buffer[1 << 16];
    for (const auto deadline = Clock::now() + std::chrono::seconds(60);
         answered < c.checked && Clock::now() < deadline && !reader.bad();) {
      if (sent < requests.size()) sendSome();
      pollfd p{client.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << "the server kept the connection";
      reader.append(buffer, static_cast<std::size_t>(n));
      while (const auto body = reader.next()) {
        const auto response = audio_server::wire::decodeResponse(*body);
        ASSERT_TRUE(response);
        ASSERT_EQ(response->seq, answered + 1);
        ASSERT_EQ(response->status, 0);
        ASSERT_TRUE(response->data == name) << "answer " << response->seq << " has " << response->data.size();
        ++answered;
      }
    }
    EXPECT_EQ(answered, c.checked);
  }
}

// An answer that would be larger than a frame fails, and the connection goes on.
TEST(ServerLimits, AnAnswerLargerThanAFrameFailsInsteadOfBreakingTheConnection) {
  testsupport::TestServer server;
  const std::string name(1U << 20, 'n');
  for (const char* uid : {"a", "b", "c", "d", "e"}) server.ctl({"add-device", "--uid", uid, "--name", name});
  audio_server::wire::Channel channel(audio_server::wire::connectUnix(server.socketPath()));
  std::vector<audio_server::wire::Notification> notices;
  audio_server::wire::Request state;
  state.call = audio_server::wire::Call::ctl;
  state.data = R"({"verb":"state"})";
  const auto answer = channel.call(state, notices);
  ASSERT_TRUE(answer) << "the connection holds";
  EXPECT_EQ(answer->status, 1);
  EXPECT_EQ(json::parse(answer->data), json({{"error", "the answer is larger than a frame may be"}}));
  audio_server::wire::Request ping;
  ping.call = audio_server::wire::Call::ctl;
  ping.data = R"({"verb":"ping"})";
  const auto pong = channel.call(ping, notices);
  ASSERT_TRUE(pong);
  EXPECT_EQ(json::parse(pong->data)["pid"], server.pid());
}

}  // namespace
