// What the server answers on an engine that mirrors a real audio system, and
// how `serve` picks its engine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/engines/engine.h"
#include "server/engines/engine_choice.h"
#include "server/engines/engine_streams.h"
#include "server/engines/sim/profile.h"
#include "server/protocol/call_codecs.h"
#include "server/server/request_handler.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace {

using namespace audio_server;
using nlohmann::json;

// A mirror with no audio system behind it: the model is what a test loads.
// It makes no streams; stream 7 stands for another client's.
struct MirrorEngine final : Engine, EngineStreams {
  // Tests expect this exact name back, both in the state answer and in the text that refuses an
  // edit.
  std::string_view name() const override { return "pipewire"; }
  bool simulated() const override { return false; }
  int fd() const override { return -1; }
  bool dispatch() override { return true; }
  std::string error() const override { return {}; }
  int wakeWithinMs() const override { return -1; }
  void catchUp() override {}
  void realise() override {}
  std::optional<Ticket> takeWait() override { return std::nullopt; }
  std::vector<Settled> takeSettled() override { return {}; }
  void checkBounds() override {}
  std::optional<std::chrono::steady_clock::time_point> nextBound() const override { return std::nullopt; }
  PropertyWriter* writer() override { return nullptr; }
  // One object plays both roles, so a stop that the request handler passes on lands in the list
  // the test reads.
  EngineStreams& streams() override { return *this; }

  OSStatus start(Owner, StreamKind, AudioObjectID, pid_t, bool, StreamID&, StreamFormat&) override {
    return kAudioHardwareUnsupportedOperationError;
  }
  // Only notes the ID. An empty list at the end of a test shows that no stop got through to the
  // engine.
  void stop(StreamID id) override { stopped.push_back(id); }
  void removeOwner(Owner) override {}
  // Requests in these tests come from owner 1, so stream 7 belongs to somebody else and any other
  // ID belongs to nobody.
  std::optional<Owner> ownerOf(StreamID id) const override {
    return id == 7 ? std::optional<Owner>(2) : std::nullopt;
  }
  void supply(StreamID, std::uint64_t, const float*, std::size_t) override {}
  std::vector<StreamTraffic> take() override { return {}; }
  std::vector<pid_t> playerPIDs() const override { return {}; }
  void processEnded(pid_t) override {}

  std::vector<StreamID> stopped;
};

class MirrorRequests : public ::testing::Test {
 protected:
  MirrorRequests() { loadProfile(machine, defaultProfile()); }

  // Goes straight to the request handler, with no socket or server process between. The caller is
  // owner 1 with this process's own pid, and the orders the handler fills in are dropped. For
  // stopStream the object field carries the stream ID.
  wire::Response call(wire::Call c, std::string data = {}, AudioObjectID object = 0) {
    wire::Request request;
    request.call = c;
    request.object = object;
    request.data = std::move(data);
    ServerOrders orders;
    return handleRequest(machine, engine, request, {1, ::getpid()}, orders);
  }

  wire::Response ctl(const json& request) { return call(wire::Call::ctl, wire::encodeJson(request)); }

  Machine machine;
  MirrorEngine engine;
};

TEST_F(MirrorRequests, AnEngineThatMakesNoStreamsRefusesToStartOne) {
  const auto response = call(wire::Call::startStream, wire::encodeStreamKind(StreamKind::play));
  EXPECT_EQ(response.status, kAudioHardwareUnsupportedOperationError);
  EXPECT_TRUE(response.data.empty());
}

TEST_F(MirrorRequests, OnlyAStreamsOwnerStopsIt) {
  // 7 is owned by owner 2 and 8 by no one. Both get the same bad-object status, so the answer does
  // not tell a client whether the stream exists.
  for (const StreamID stream : {7U, 8U}) {
    EXPECT_EQ(call(wire::Call::stopStream, {}, stream).status, kAudioHardwareBadObjectError) << stream;
  }
  EXPECT_TRUE(engine.stopped.empty());
}

TEST_F(MirrorRequests, CtlVerbsThatEditTheSimulatedMachineAreRefusedByName) {
  // Taken before the loop and compared after it, so a verb that answered with an error but still
  // changed the device list would be caught.
  const auto devices = machine.devices();
  for (const char* verb : {"add-device", "remove-device", "add-process", "remove-process", "remove-object",
                           "set-alive", "set-running", "set-default", "set-rate", "add-tap", "add-aggregate"}) {
    // One body serves all eleven verbs, though its fields do not suit each of them. The exact text
    // expected below means the refusal must come before any complaint about missing or wrong
    // arguments.
    const auto response = ctl({{"verb", verb}, {"uid", "x"}, {"pid", 5}});
    EXPECT_EQ(response.status, 1) << verb;
    const auto answer = wire::decodeJson(response.data);
    ASSERT_TRUE(answer) << verb;
    EXPECT_EQ((*answer)["error"], std::string("'") + verb +
                                      "' edits the simulated machine; this server runs the pipewire engine");
  }
  EXPECT_EQ(machine.devices(), devices);
}

TEST_F(MirrorRequests, StateFaultsAndNotifyStillWork) {
  auto state = wire::decodeJson(ctl({{"verb", "state"}}).data);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["engine"], "pipewire");
  // The fault is really stored in the model, which the next check sees, and it stays there until
  // clear-faults. These verbs act on the server's own answers, so they work on a mirror too.
  EXPECT_EQ(ctl({{"verb", "fail"}, {"call", "get"}, {"status", 7}}).status, 0);
  EXPECT_FALSE(machine.faults().empty());
  EXPECT_EQ(ctl({{"verb", "clear-faults"}}).status, 0);
  EXPECT_TRUE(machine.faults().empty());
  EXPECT_EQ(ctl({{"verb", "notify"}, {"object", 1}, {"selector", 0x644f7574}}).status, 0);
  // An unknown verb is still just unknown.
  const auto unknown = wire::decodeJson(ctl({{"verb", "bogus"}}).data);
  EXPECT_EQ((*unknown)["error"], "unknown verb 'bogus'");
}

// Matching is exact and minds case. The word is "auto" although the enumerator is called
// automatic, and that longer spelling is refused like any unknown name. An empty name gives
// nullopt too.
TEST(EngineChoice, NamesAreSimPipewireAndAuto) {
  EXPECT_EQ(engineChoiceNamed("sim"), EngineChoice::sim);
  EXPECT_EQ(engineChoiceNamed("pipewire"), EngineChoice::pipewire);
  EXPECT_EQ(engineChoiceNamed("auto"), EngineChoice::automatic);
  for (const char* bad : {"", "Sim", "pulse", "automatic"}) EXPECT_EQ(engineChoiceNamed(bad), std::nullopt);
}

// `serve` where no PipeWire daemon can be found for the user.
class ServeWithoutPipeWire : public ::testing::Test {
 protected:
  // PipeWire clients look for the daemon's socket through these variables. The runtime directory
  // is a fresh scratch directory with no daemon in it, and the other two get no value, so a daemon
  // on the developer's machine does not change the outcome. The timeout bounds a serve that would
  // otherwise run on.
  testsupport::RunOptions options() const {
    testsupport::RunOptions o;
    o.env = {{"XDG_RUNTIME_DIR", runtime.path()},
             {"PIPEWIRE_RUNTIME_DIR", std::nullopt},
             {"PIPEWIRE_REMOTE", std::nullopt}};
    o.timeoutSeconds = 20;
    return o;
  }
  std::string socket() const { return runtime.path() + "/sock"; }

  testsupport::ScratchDir runtime;
};

// The short idle exit lets serve end by itself with status 0 once nobody connects; without it the
// run would last until the timeout.
TEST_F(ServeWithoutPipeWire, AutoServesTheSimulatedMachine) {
  const auto result =
      testsupport::runProcess(TAVRIN_SERVER_BIN, {"serve", "--socket", socket(), "--idle-exit", "0.2"}, options());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Only the first line of stderr is parsed, as more may follow it. With no newline, find gives
  // npos and substr takes the whole text.
  const auto line = json::parse(result.err.substr(0, result.err.find('\n')), nullptr, false);
  EXPECT_EQ(line["event"], "serving") << result.err;
  EXPECT_EQ(line["engine"], "sim");
}

TEST_F(ServeWithoutPipeWire, ArgumentsAndAnAbsentDaemonAreClearErrors) {
  // Status 1 is for an engine that cannot run, 2 for arguments that are wrong in themselves. The
  // last case gets 2 although no daemon answers either, so the conflict between flags is reported
  // ahead of the absent daemon.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"--engine", "pipewire"}, 1, "the pipewire engine cannot run: no PipeWire daemon answers for this user"},
      {{"--engine", "pulse"}, 2, "usage: tavrin-audio-server serve"},
      {{"--engine"}, 2, "usage: tavrin-audio-server serve"},
      {{"--engine", "pipewire", "--profile", "/nonexistent"}, 2, "--profile describes the simulated machine"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"serve", "--socket", socket()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = testsupport::runProcess(TAVRIN_SERVER_BIN, args, options());
    EXPECT_EQ(result.exitCode, c.status) << result.err;
    const auto line = json::parse(result.err.substr(0, result.err.find('\n')), nullptr, false);
    ASSERT_TRUE(line.contains("error")) << result.err;
    // Finding the text at position 0 makes this a prefix test, so the usage line may go on with
    // its flags after the part listed above.
    EXPECT_EQ(line["error"].get<std::string>().rfind(c.error, 0), 0U) << result.err;
    // A start that fails must leave no socket file, or a later client would find a path where
    // nobody answers.
    EXPECT_FALSE(std::filesystem::exists(socket())) << "nothing left listening";
  }
}

}  // namespace
