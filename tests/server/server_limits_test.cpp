// The server at the edge of its resources: out of descriptors it waits
// instead of spinning, and the memory its clients make it hold is bounded
// for all of them together.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "hal/audio_codes.h"
#include "posix/unique_fd.h"
#include "server/protocol/channel.h"
#include "server/protocol/unix_socket.h"
#include "server/protocol/wire.h"
#include "server/server/client_limits.h"
#include "support/process_usage.h"
#include "support/server_fixture.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testsupport::cpuTicks;
using testsupport::openDescriptors;

std::string ctlFrame(const std::string& text) {
  std::string frame;
  audio_server::wire::encode(audio_server::wire::Request{1, audio_server::wire::Call::ctl, 0, {}, 0, {}, text}, frame);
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

// `serve` with RLIMIT_NOFILE lowered in the child before exec.
class LimitedServer {
 public:
  explicit LimitedServer(rlim_t descriptors) {
    char pattern[] = "/tmp/tavrin-sim-limit-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    socket_ = directory_ + "/sock";
    std::string program = TAVRIN_SERVER_BIN, serve = "serve", flag = "--socket";
    char* argv[] = {program.data(), serve.data(), flag.data(), socket_.data(), nullptr};
    const rlimit limit{descriptors, descriptors};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the standard three come along, so the limit is all the server has.
      ::syscall(SYS_close_range, 3U, ~0U, 0U);
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::execv(argv[0], argv);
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
  LimitedServer server(kLimit);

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
    auto hog = std::make_unique<audio_server::wire::Channel>(audio_server::wire::connectUnix(server.socketPath()));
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

}  // namespace
