#include "pipewire/pipewire_engine_under_test.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "pipewire/pipewire_environment.h"
#include "support/identities.h"

namespace pwtest {

namespace {

using testsupport::Json;
using testsupport::PipeWireGraph;

// A bound for the graph to follow the server; it follows within milliseconds.
constexpr double kSettleSeconds = 10;
const std::string kTapNodePrefix = "tavrin-audio-server.tap.";
const std::string kTapClass = "Tavrin/Tap";

// Tap nodes as "name class", aggregate nodes by name.
struct Shown {
  std::multiset<std::string> taps;
  std::multiset<std::string> aggregates;
  bool operator==(const Shown&) const = default;
};

std::string describe(const Shown& shown) {
  std::ostringstream out;
  out << "taps:";
  for (const auto& tap : shown.taps) out << " [" << tap << "]";
  out << "; aggregates:";
  for (const auto& aggregate : shown.aggregates) out << " " << aggregate;
  return out.str();
}

// What PipeWire must show for the server's state.
Shown expectedBy(const Json& state) {
  Shown shown;
  for (const Json& tap : state.at("taps")) {
    shown.taps.insert(kTapNodePrefix + std::to_string(tap.at("id").get<std::uint32_t>()) + " " + kTapClass);
  }
  for (const Json& device : state.at("devices")) {
    if (device.contains("aggregate")) shown.aggregates.insert(device.at("uid").get<std::string>());
  }
  return shown;
}

// The graph's tap nodes (by class or by name), and its nodes named as an
// aggregate of the state or as one of the helper's own.
Shown shownIn(const PipeWireGraph& graph, const Shown& expected) {
  std::set<std::string> uids(expected.aggregates.begin(), expected.aggregates.end());
  uids.insert({testsupport::kSystemUID, testsupport::kMicUID});
  Shown shown;
  for (const Json& object : graph.objects()) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    const std::string name = testsupport::nodeProp(object, "node.name");
    const std::string mediaClass = testsupport::nodeProp(object, "media.class");
    if (mediaClass == kTapClass || name.rfind(kTapNodePrefix, 0) == 0)
      shown.taps.insert(name + " " + mediaClass);
    if (uids.count(name) != 0) shown.aggregates.insert(name);
  }
  return shown;
}

}  // namespace

std::unique_ptr<testsupport::TestServer> PipeWireEngineUnderTest::server() {
  // A fresh server starts a row: the processes of the row before end, as on a fresh simulated machine.
  players_.clear();
  return pipewireServer(pw_);
}

pid_t PipeWireEngineUnderTest::process(const testsupport::TestServer& server, int rowPid) {
  auto& player = players_[rowPid];
  if (!player) {
    // Long enough for any row.
    if (tone_.empty()) tone_ = testsupport::writeToneWav(pw_, 500, 60);
    player = testsupport::startPwPlay(pw_, tone_);
  }
  const pid_t pid = player->pid();
  const bool listed = eventually([&] {
    const Json state = server.state();
    for (const Json& listedProcess : state.at("processes")) {
      if (listedProcess.value("pid", 0) == pid) return true;
    }
    return false;
  });
  EXPECT_TRUE(listed) << "the server has no process object for pw-play " << pid;
  return pid;
}

void PipeWireEngineUnderTest::mark(const testsupport::TestServer& server) {
  const Shown expected = expectedBy(server.state());
  // Settled: it shows the state, and three dumps in a row are alike.
  testsupport::GraphSets last;
  int alike = 0;
  const bool settled = eventually(
      [&] {
        const auto graph = testsupport::dumpGraph(pw_);
        const auto sets = testsupport::graphSets(graph);
        alike = shownIn(graph, expected) == expected && sets == last ? alike + 1 : 0;
        last = sets;
        return alike >= 2;
      },
      kSettleSeconds);
  EXPECT_TRUE(settled) << "the graph did not settle: " << ::testing::PrintToString(last);
  marked_ = last;
}

void PipeWireEngineUnderTest::expectShowsState(const testsupport::TestServer& server) {
  const Shown expected = expectedBy(server.state());
  const bool nothingLeft = expected.taps.empty() && expected.aggregates.empty();
  Shown shown;
  testsupport::GraphSets sets;
  eventually(
      [&] {
        const auto graph = testsupport::dumpGraph(pw_);
        shown = shownIn(graph, expected);
        sets = testsupport::graphSets(graph);
        return shown == expected && (!nothingLeft || sets == marked_);
      },
      kSettleSeconds);
  EXPECT_EQ(describe(shown), describe(expected)) << "pw-dump's nodes against the server's state";
  if (nothingLeft) {
    EXPECT_EQ(sets, marked_) << "nothing is left, so pw-dump's nodes and links are as they were";
  }
}

void PipeWireEngineUnderTest::expectAsMarked() {
  testsupport::GraphSets sets;
  eventually(
      [&] {
        sets = testsupport::graphSets(testsupport::dumpGraph(pw_));
        return sets == marked_;
      },
      kSettleSeconds);
  EXPECT_EQ(sets, marked_) << "pw-dump's nodes and links are as they were";
}

std::optional<double> PipeWireEngineUnderTest::systemRate() {
  const auto settings = testsupport::readMetadata(pw_, "settings");
  const auto forced = settings.find("clock.force-rate");
  if (forced != settings.end() && std::stod(forced->second) > 0) return std::stod(forced->second);
  const auto clock = settings.find("clock.rate");
  EXPECT_NE(clock, settings.end()) << "pw-metadata shows no clock.rate";
  return clock == settings.end() ? 0 : std::stod(clock->second);
}

}  // namespace pwtest
