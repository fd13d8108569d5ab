// A write on the PipeWire engine is answered when PipeWire confirms it, while
// other clients are served; a write that changes nothing sends nothing.
// Judged over the server's own wire, and by pw-mon.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hal/audio_codes.h"
#include "pipewire/pipewire_environment.h"
#include "posix/unique_fd.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/frame_reader.h"
#include "server/protocol/unix_socket.h"
#include "server/protocol/wire.h"
#include "support/background_process.h"
#include "support/pipewire_tools.h"
#include "support/stopped_server.h"

namespace pwtest {
namespace {

namespace wire = audio_server::wire;
using testsupport::Json;

// A connection of the test's own: requests sent without waiting, answers read when asked.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(wire::connectUnix(path)) {}

  void send(const wire::Request& request) {
    std::string frame;
    wire::encode(request, frame);
    ASSERT_EQ(::send(fd_.get(), frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }
  // The server has read all that was sent: none of it waits in the socket.
  bool allTaken() const {
    int queued = -1;
    return ::ioctl(fd_.get(), SIOCOUTQ, &queued) == 0 && queued == 0;
  }
  bool answerWaiting() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  std::optional<wire::Response> next(int timeoutMs = 5000) {
    for (;;) {
      if (const auto body = reader_.next()) return wire::decodeResponse(*body);
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      reader_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  posix::UniqueFd fd_;
  wire::FrameReader reader_;
};

wire::Request defaultOutputRequest(std::uint32_t seq, wire::Call call, std::string data = {}) {
  wire::Request request;
  request.seq = seq;
  request.call = call;
  request.object = hal::kAudioObjectSystemObject;
  request.address = {hal::kAudioHardwarePropertyDefaultOutputDevice, hal::kAudioObjectPropertyScopeGlobal,
                     hal::kAudioObjectPropertyElementMain};
  request.room = 4;
  request.data = std::move(data);
  return request;
}

class WriteConfirmation : public PipeWireEngineTest {};

// With WirePlumber stopped, nothing follows a configured default: the write waits out a bound.
TEST_F(WriteConfirmation, OtherClientsAreServedWhileAWriteWaitsAndItsOwnCallsKeepTheirOrder) {
  const std::uint32_t headphones = deviceId("headphones");
  const std::uint32_t speakers = deviceId("speakers");
  testsupport::Stopped wireplumber(pw->wireplumberPid());

  RawClient writer(server->socketPath());
  writer.send(defaultOutputRequest(1, wire::Call::set, wire::encodeU32(headphones)));
  ASSERT_TRUE(eventually([&] { return writer.allTaken(); }));
  // Left unread until the write has been answered.
  writer.send(defaultOutputRequest(2, wire::Call::get));

  // Another client's whole command runs while the write waits.
  const Json devices = ok({"list-devices"});
  EXPECT_GE(devices.size(), 3U) << devices;
  EXPECT_FALSE(writer.answerWaiting()) << "the write was answered before another client's command";

  const auto set = writer.next();
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->seq, 1U);
  // 0 once the done came and the change did not show within its bound; 'stop' when the daemon,
  // forwarding to the stopped session manager, did not answer the sync within its own.
  EXPECT_TRUE(set->status == 0 || set->status == hal::kAudioHardwareNotRunningError) << set->status;
  const auto get = writer.next();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->seq, 2U);
  EXPECT_EQ(get->status, 0);
  // Nobody made the configured default the default.
  EXPECT_EQ(wire::decodeU32(get->data), speakers);
}

// The ids of the nodes pw-mon reports changed before the marker node's change.
std::set<std::uint32_t> changedBefore(testsupport::BackgroundProcess& monitor, std::uint32_t marker) {
  std::set<std::uint32_t> changed;
  bool inChange = false;
  while (const auto line = monitor.readLine(10)) {
    if (line->find("changed:") != std::string::npos) {
      inChange = true;
      continue;
    }
    const auto at = line->find("id: ");
    if (!inChange || at == std::string::npos) continue;
    inChange = false;
    const auto id = static_cast<std::uint32_t>(std::stoul(line->substr(at + 4)));
    if (id == marker) return changed;
    changed.insert(id);
  }
  ADD_FAILURE() << "pw-mon never showed the marker node change";
  return changed;
}

// Each row writes what is already in force; a real write to the other sink then
// marks the end: PipeWire handles one client's messages in order.
TEST_F(WriteConfirmation, AWriteThatChangesNothingSendsNothingToPipeWire) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"mute already off", {"set-mute", "--uid", "headphones", "--on", "0"}},
      {"volume already full", {"set-mute", "--uid", "headphones", "--on", "0", "--volume", "1"}},
  };
  const auto graph = testsupport::dumpGraph(*pw);
  const auto headphones = graph.node("headphones")["id"].get<std::uint32_t>();
  const auto speakers = graph.node("speakers")["id"].get<std::uint32_t>();
  bool speakersMuted = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::BackgroundProcess monitor(testsupport::programOnPath("pw-mon"), {}, pw->env());
    // pw-mon has bound the sink once it has listed it.
    bool listed = false;
    while (const auto line = monitor.readLine(10)) {
      if (line->find("\"headphones\"") != std::string::npos) {
        listed = true;
        break;
      }
    }
    ASSERT_TRUE(listed);
    const Json answer = ok(row.args);
    EXPECT_EQ(answer["method"], "mute") << answer;
    speakersMuted = !speakersMuted;
    ok({"set-mute", "--uid", "speakers", "--on", speakersMuted ? "1" : "0"});
    const auto changed = changedBefore(monitor, speakers);
    EXPECT_EQ(changed.count(headphones), 0U) << "the sink was written to";
  }
}

}  // namespace
}  // namespace pwtest
