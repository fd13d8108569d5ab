// The helper cannot tell the engines apart: the same command lines, with the
// same faults staged, give the same error lines and statuses, and results
// with the same keys, on the simulated machine and on PipeWire.

#include <gtest/gtest.h>

#include "pipewire/pipewire_environment.h"
#include "support/audio_state.h"
#include "support/helper_runs.h"

namespace pwtest {
namespace {

using testsupport::Json;

// The private PipeWire's devices as a simulated machine.
Json pipewireLikeProfile() {
  const auto sink = [](const char* uid, const char* name) {
    return Json{{"uid", uid}, {"name", name}, {"out", 2}, {"mute", "main"}, {"volume", "channels"}};
  };
  return Json{{"devices",
               {sink("speakers", "Test Speakers"), sink("headphones", "Test Headphones"),
                Json{{"uid", "microphone"}, {"name", "Test Microphone"}, {"in", 2}, {"out", 0}}}},
              {"defaultOutput", "speakers"},
              {"defaultInput", "microphone"}};
}

// A value with every leaf replaced by its type and arrays by the set of their
// elements' shapes: what a host's parser relies on, not what differs between
// two machines (IDs, counts, levels).
Json shape(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = shape(item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) {
      const Json itemShape = shape(item);
      if (std::find(out.begin(), out.end(), itemShape) == out.end()) out.push_back(itemShape);
    }
    return out;
  }
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  return value.type_name();
}

struct Case {
  std::vector<std::string> args;
  std::vector<std::string> fault;  // `ctl fail` flags staged first, if any
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      // The device named does not exist.
      {{"get-mute", "--uid", "nope"}, {}},
      {{"set-mute", "--uid", "nope", "--on", "1"}, {}},
      {{"set-default-output", "--uid", "nope"}, {}},
      {{"set-nominal-rate", "--uid", "nope", "--rate", "48000"}, {}},
      // Arguments the commands check themselves.
      {{"get-mute"}, {}},
      {{"set-nominal-rate", "--uid", "speakers"}, {}},
      {{"set-mute", "--uid", "speakers"}, {}},
      {{"set-mute", "--uid", "speakers", "--volume", "1.5"}, {}},
      {{"list-devices", "--bogus"}, {}},
      // What the audio system refuses.
      {{"set-nominal-rate", "--uid", "speakers", "--rate", "1000000"}, {}},
      {{"set-default-output", "--uid", "microphone"}, {}},
      // Faults staged in the server.
      {{"list-devices"}, {"--call", "get", "--selector", "dev#", "--status", "stop"}},
      {{"list-processes"}, {"--call", "get", "--selector", "prs#", "--status", "who?"}},
      {{"set-default-output", "--uid", "headphones"}, {"--call", "set", "--selector", "dOut", "--status", "nope"}},
      {{"set-mute", "--uid", "speakers", "--on", "1"}, {"--call", "set", "--selector", "mute", "--status", "nope"}},
      {{"set-mute", "--uid", "speakers", "--volume", "0.5"}, {"--call", "set", "--selector", "volm", "--status", "!obj"}},
      {{"set-nominal-rate", "--uid", "speakers", "--rate", "44100"},
       {"--call", "set", "--selector", "nsrt", "--status", "nope"}},
      {{"watch", "--seconds", "1"}, {"--call", "add_listener", "--selector", "dOut", "--status", "stop"}},
      {{"get-mute", "--uid", "speakers"}, {"--call", "get", "--selector", "mute", "--status", "!obj"}},
      {{"list-devices"}, {"--call", "get_string", "--selector", "lnam", "--no-string"}},
      // Results: the same keys.
      {{"list-devices"}, {}},
      {{"list-processes"}, {}},
      {{"get-mute", "--uid", "speakers"}, {}},
      {{"set-mute", "--uid", "headphones", "--on", "1", "--volume", "0.5"}, {}},
      {{"set-nominal-rate", "--uid", "speakers", "--rate", "48000"}, {}},
      {{"set-default-output", "--uid", "headphones"}, {}},
      // Taps and aggregates, in order: each case meets what the ones before left.
      {{"status"}, {}},
      {{"start-system"}, {}},
      {{"start-system", "--mute", "muted-when-tapped", "--private", "1", "--autostart", "1"}, {}},
      {{"tap-mute", "--mute", "muted"}, {}},
      {{"tap-mute", "--mute", "unmuted"}, {}},
      {{"tap-processes", "--pid", "1"}, {}},
      {{"status"}, {}},
      {{"stop"}, {}},
      {{"tap-mute", "--mute", "unmuted"}, {}},
      {{"tap-processes", "--tap-uuid", "not-a-uuid"}, {}},
      {{"start-system", "--exclusive", "false", "--pid", "999999"}, {}},
      {{"start-system"}, {"--call", "create_tap", "--status", "nope"}},
      {{"start-system"}, {"--call", "create_aggregate", "--status", "nope"}},
      {{"status"}, {}},
      {{"start-system"}, {"--call", "get", "--selector", "tfmt", "--status", "!obj"}},
      {{"stop"}, {"--call", "destroy_tap", "--status", "!obj"}},
      {{"stop"}, {}},
      {{"status"}, {}},
  };
  return table;
}

struct Outcome {
  int exitCode = -1;
  std::string err;
  Json outShape;
};

Outcome run(const testsupport::TestServer& server, const Case& c) {
  if (!c.fault.empty()) testsupport::fault(server, c.fault);
  const auto result = server.helper(c.args);
  if (!c.fault.empty()) testsupport::clearFaults(server);
  Outcome outcome{result.exitCode, result.err, Json()};
  if (!result.out.empty()) outcome.outShape = shape(Json::parse(result.out, nullptr, false));
  return outcome;
}

TEST(EngineParity, EveryCaseEndsAlikeOnBothEngines) {
  const testsupport::TestServer sim(pipewireLikeProfile());
  auto& pw = freshDaemon();
  const auto pipewire = pipewireServer(pw);
  for (const Case& c : cases()) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " with fault " + testing::PrintToString(c.fault));
    const Outcome onSim = run(sim, c);
    const Outcome onPipeWire = run(*pipewire, c);
    EXPECT_EQ(onPipeWire.exitCode, onSim.exitCode);
    EXPECT_EQ(onPipeWire.err, onSim.err);
    EXPECT_EQ(onPipeWire.outShape, onSim.outShape);
  }
}

// The table means something only if its cases fail where they should.
TEST(EngineParity, TheTableCoversFailuresAndSuccesses) {
  const testsupport::TestServer sim(pipewireLikeProfile());
  std::set<int> statuses;
  for (const Case& c : cases()) statuses.insert(run(sim, c).exitCode);
  EXPECT_EQ(statuses, (std::set<int>{0, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace pwtest
