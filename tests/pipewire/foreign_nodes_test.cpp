// Another client's node carrying an aggregate's UID as its node.name, made
// with pw-cli before the helper runs: a recorder picking by that name could
// get that node, so the aggregate is refused; and the node is never taken
// for ours, neither reported, destroyed nor recorded.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "pipewire/pipewire_environment.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using testsupport::Json;

// Plants a node that another client owns under a UID the helper uses for its own aggregate, then
// checks how the helper behaves around it. The parameterized test runs a command that must build
// the aggregate and expects a refusal, then asks status and stop about the same identity. The
// plain test starts watch and guard and expects neither to follow the node. Both begin with
// makeForeignNode and end by comparing nodesNamed with the ids it returned, so the node has to
// come through unchanged.
struct ForeignCase {
  const char* name;
  const char* mediaClass;
  std::vector<std::string> command;
  std::string uid;
  std::string tapUUID;
};

class ForeignNodes : public PipeWireEngineTest {
 protected:
  // Another client's node named uid; its global id once pw-dump shows it (and only it) by that name.
  std::vector<std::uint32_t> makeForeignNode(const std::string& uid, const std::string& mediaClass) const {
    // object.linger=true keeps the node alive after pw-cli exits; without it the node would go
    // with the client that made it.
    const auto made = pw->tool("pw-cli", {"create-node", "adapter",
                                          "{ factory.name=support.null-audio-sink node.name=" + uid +
                                              " media.class=" + mediaClass + " object.linger=true }"});
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // Callers therefore assert the size of the result before relying on it.
    EXPECT_EQ(made.exitCode, 0) << made.err;
    std::vector<std::uint32_t> foreign;
    // Each poll overwrites foreign, so what is returned is the last look at the graph: one id on
    // success, none or several after a timeout.
    EXPECT_TRUE(eventually([&] { return (foreign = nodesNamed(uid)).size() == 1; }));
    return foreign;
  }

  // Every node of that name as pw-dump shows them, by global id.
  std::vector<std::uint32_t> nodesNamed(const std::string& name) const {
    std::vector<std::uint32_t> ids;
    // A fresh dump on each call, so polling sees the graph change. The name must match exactly and
    // the object must be a node, since other object types appear in the same dump.
    const testsupport::PipeWireGraph graph = testsupport::dumpGraph(*pw);
    for (const Json& object : graph.objects()) {
      if (object.value("type", "") == "PipeWire:Interface:Node" &&
          testsupport::nodeProp(object, "node.name") == name)
        ids.push_back(object.value("id", 0U));
    }
    return ids;
  }
};

// Kept apart from ForeignNodes so that the watch and guard test can use the helpers without
// needing a parameter.
class ForeignNode : public ForeignNodes, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignNode, TheAggregateIsRefusedAndTheNodeIsNeverTakenForOurs) {
  const ForeignCase& c = GetParam();
  const std::vector<std::uint32_t> foreign = makeForeignNode(c.uid, c.mediaClass);
  ASSERT_EQ(foreign.size(), 1u);
  // Passed to status and stop only. The command under test runs without these flags, so c.uid has
  // to be the UID that command picks by itself.
  const std::vector<std::string> identity{"--aggregate-uid", c.uid, "--tap-uuid", c.tapUUID};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), identity.begin(), identity.end());
    return args;
  };

  testsupport::RunOptions bounded;
  // A relay that was wrongly accepted would keep running; the limit makes that a failed
  // expectation rather than a hang.
  bounded.timeoutSeconds = 20;
  const auto run = server->helper(c.command, bounded);
  EXPECT_EQ(run.exitCode, 6) << run.out << run.err;
  const Json error = Json::parse(run.err, nullptr, false).value("error", Json());
  EXPECT_EQ(error.value("code", ""), "permission") << run.err;
  EXPECT_EQ(error.value("op", ""), "create_aggregate") << run.err;

  const Json status = ok(with({"status"}));
  // The fallback values are the opposite of what is expected, here true against false and below 1
  // against 0, so a missing key fails the test instead of passing it.
  EXPECT_EQ(status.value("aggregateExists", true), false) << status;
  EXPECT_EQ(status.value("aggregateCount", 1), 0) << status;
  const Json stopped = ok(with({"stop"}));
  EXPECT_EQ(stopped.value("aggregateExists", true), false) << stopped;
  // Comparing the whole id list catches both errors: a destroyed node leaves it empty, and an
  // aggregate made despite the refusal adds a second id.
  EXPECT_EQ(nodesNamed(c.uid), foreign)
      << "the other client's node is untouched, and the only one of its name";
}

// watch and guard, started with only the other client's node there, follow no aggregate.
TEST_F(ForeignNodes, WatchAndGuardDoNotTakeTheNodeForTheAggregate) {
  const std::vector<std::uint32_t> foreign = makeForeignNode(testsupport::kSystemUID, "Audio/Source");
  ASSERT_EQ(foreign.size(), 1u);

  // The exact array matters: had the node been taken for the aggregate, entries such as
  // aggregate_rate would be listed too.
  auto watch = testsupport::startHelper(*server, {"watch", "--seconds", "30"});
  EXPECT_EQ(testsupport::nextEvent(*watch, "watching")["watched"],
            Json::array({"default_output", "device_list"}));
  watch->signal(SIGKILL);

  // A stand-alone process for guard to watch, so that its death can be staged without ending the
  // test itself.
  testsupport::BackgroundProcess parent("/bin/sleep", {"60"});
  auto guard = testsupport::startHelper(*server, {"guard", "--parent-pid", std::to_string(parent.pid())});
  EXPECT_EQ(testsupport::nextLine(*guard)["event"], "guarding");
  parent.signal(SIGKILL);
  std::vector<Json> before;
  // The whole object is compared, so an extra key beside the event name fails. Lines read on the
  // way are kept in before, to be searched for signs that guard was following an aggregate.
  EXPECT_EQ(testsupport::nextEvent(*guard, "destroyed", 20, &before), (Json{{"event", "destroyed"}}));
  for (const Json& line : before) EXPECT_NE(line.value("event", ""), "aggregate_alive_changed") << line;
  EXPECT_TRUE(guard->wait().has_value());
  EXPECT_EQ(nodesNamed(testsupport::kSystemUID), foreign) << "the other client's node is untouched";
}

// Two media classes for each of two commands. The UID and tap in a row must belong to its command,
// the system pair for start-system and the microphone pair for relay; otherwise the name would not
// collide and nothing would be refused.
INSTANTIATE_TEST_SUITE_P(BeforeTheCommand, ForeignNode,
                         ::testing::Values(ForeignCase{"VirtualSourceBeforeStartSystem",
                                                       "Audio/Source/Virtual",
                                                       {"start-system"},
                                                       testsupport::kSystemUID,
                                                       testsupport::kSystemTap},
                                           ForeignCase{"SourceBeforeStartSystem",
                                                       "Audio/Source",
                                                       {"start-system"},
                                                       testsupport::kSystemUID,
                                                       testsupport::kSystemTap},
                                           ForeignCase{"VirtualSourceBeforeRelay",
                                                       "Audio/Source/Virtual",
                                                       {"relay", "--mic"},
                                                       testsupport::kMicUID,
                                                       testsupport::kMicTap},
                                           ForeignCase{"SourceBeforeRelay",
                                                       "Audio/Source",
                                                       {"relay", "--mic"},
                                                       testsupport::kMicUID,
                                                       testsupport::kMicTap}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace pwtest
