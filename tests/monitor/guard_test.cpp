// guard, run as a host runs it, against a private audio system.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/audio_state.h"
#include "support/helper_runs.h"
#include "support/identities.h"
#include "support/server_control.h"

namespace monitortest {
namespace {

using namespace testsupport;  // NOLINT(google-build-using-namespace)

// Runs the helper's guard command as a child process against each test's own audio server, and
// judges it by the JSON lines it prints, its exit, and the devices and taps left on the server. A
// test starts a disposable host process, hands its pid to the guard and takes the "guarding" line
// off the pipe before it acts. It then kills the host, signals the guard, or makes changes and
// failures through sim.ctl. Lines arrive in order on one pipe, so a test that expects an exact
// line from nextLine also shows that no other line came first.
class Guard : public ::testing::Test {
 protected:
  // A stand-in for the host: a process the test can end at will.
  std::unique_ptr<BackgroundProcess> startHost() {
    // Far longer than the 10 s nextLine waits by default, so the host does not end by itself in
    // the middle of a test.
    return std::make_unique<BackgroundProcess>("/bin/sleep", std::vector<std::string>{"600"});
  }

  // Returns once the "guarding" line has been read and checked, so a caller's next read gives the
  // first event after the start. The entries of extra go behind --parent-pid unchanged.
  std::unique_ptr<BackgroundProcess> startGuard(pid_t parent, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"guard", "--parent-pid", std::to_string(parent)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto guard = startHelper(sim, args);
    const Json guarding = nextLine(*guard);
    // An EXPECT, because gtest's fatal assertions compile only in functions that return void. The
    // whole object is compared, so an additional key fails too.
    EXPECT_EQ(guarding, (Json{{"event", "guarding"}, {"parent_pid", parent}, {"pid", guard->pid()}}));
    return guard;
  }

  // The guard's last line and its exit: status 0, nothing after the line.
  Json lastLine(BackgroundProcess& guard) {
    const Json line = nextLine(guard);
    // The line has to be read before this wait: end->out is then what was printed after it, which
    // must be nothing.
    const auto end = guard.wait();
    EXPECT_TRUE(end);
    // EXPECT_TRUE does not leave the function, so an empty result must be kept from the
    // dereferences below.
    if (end) {
      EXPECT_EQ(end->exitCode, 0) << end->err;
      EXPECT_EQ(end->out, "");
    }
    return line;
  }

  TestServer sim;
};

TEST_F(Guard, DestroysThePairWhenTheParentDies) {
  startSystem(sim);
  auto host = startHost();
  auto guard = startGuard(host->pid());
  // SIGKILL cannot be caught, so the host has no chance to clean up or to tell the guard anything.
  host->signal(SIGKILL);
  EXPECT_TRUE(host->wait());
  EXPECT_EQ(lastLine(*guard), (Json{{"event", "destroyed"}}));
  // Read after lastLine has seen the guard exit, so the state is final and no polling is needed.
  EXPECT_TRUE(deviceIDs(sim, kSystemUID).empty());
  EXPECT_TRUE(tapIDs(sim, kSystemTap).empty());
}

TEST_F(Guard, AParentAlreadyGoneAtStartEndsTheGuardAtOnce) {
  startSystem(sim);
  // The child ends at once and is reaped below, so the pid names no process, not even a zombie,
  // unless the system has reused it.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // Even with the parent gone the "guarding" line must come first, since startGuard checks it.
  auto guard = startGuard(gone);
  EXPECT_EQ(lastLine(*guard), (Json{{"event", "destroyed"}}));
  EXPECT_TRUE(deviceIDs(sim, kSystemUID).empty());
}

TEST_F(Guard, NothingToDestroyIsASuccess) {
  auto host = startHost();
  // No start-system ran here, so the "destroyed" line must come without an "error" key although
  // there was nothing to remove.
  auto guard = startGuard(host->pid(), {"--mic"});
  host->signal(SIGKILL);
  EXPECT_EQ(lastLine(*guard), (Json{{"event", "destroyed"}}));
}

TEST_F(Guard, SigtermEndsItWithoutDestroyingAndSigintSighupAreIgnored) {
  startSystem(sim);
  auto host = startHost();
  auto guard = startGuard(host->pid());
  guard->signal(SIGINT);
  guard->signal(SIGHUP);
  // The half second of silence also gives both signals time to take effect before SIGTERM follows.
  EXPECT_FALSE(guard->readLine(0.5)) << "a line after SIGINT/SIGHUP";
  guard->signal(SIGTERM);
  // A second SIGTERM may arrive while the first is being handled. It must neither kill the guard
  // nor add a line, as lastLine demands status 0 and no further output.
  guard->signal(SIGTERM);
  EXPECT_EQ(lastLine(*guard), (Json{{"event", "terminated"}}));
  EXPECT_EQ(deviceIDs(sim, kSystemUID).size(), 1u);
  EXPECT_EQ(tapIDs(sim, kSystemTap).size(), 1u);
}

// times is text because it goes onto the ctl command line as it is. aggregatesLeft counts the
// devices with the system UID once the guard has exited.
struct DestroyFailure {
  const char* times;
  Json line;
  std::size_t aggregatesLeft;
};

class GuardDestroyFailures : public Guard, public ::testing::WithParamInterface<DestroyFailure> {};

// Four failures are retried away; the fifth attempt is the last.
TEST_P(GuardDestroyFailures, RetriesFiveTimesThenReportsTheLastFailedOp) {
  const DestroyFailure& failure = GetParam();
  startSystem(sim);
  // Set before the host dies, so the guard's first attempt already meets the failure.
  sim.ctl({"fail", "--call", "destroy_aggregate", "--status", "nope", "--times", failure.times});
  auto host = startHost();
  auto guard = startGuard(host->pid());
  host->signal(SIGKILL);
  EXPECT_EQ(lastLine(*guard), failure.line);
  EXPECT_EQ(deviceIDs(sim, kSystemUID).size(), failure.aggregatesLeft);
}

// With 4 failures, attempts one to four fail and the fifth removes the aggregate, so no error is
// named and 0 are left. With 5, the last attempt fails as well: the line names destroy_aggregate
// and 1 is left, yet lastLine still expects status 0.
INSTANTIATE_TEST_SUITE_P(
    Attempts, GuardDestroyFailures,
    ::testing::Values(DestroyFailure{"4", Json{{"event", "destroyed"}}, 0},
                      DestroyFailure{"5", Json{{"event", "destroyed"}, {"error", "destroy_aggregate"}}, 1}));

TEST_F(Guard, ReportsAliveChangesOfEveryAggregateWithTheUIDAndFollowsARecreatedOne) {
  const auto first = addAggregate(sim, "guarded.uid");
  const auto second = addAggregate(sim, "guarded.uid");
  auto host = startHost();
  auto guard = startGuard(host->pid(), {"--aggregate-uid", "guarded.uid"});

  // Notifying the second device first shows that each has a listener of its own, not just the
  // first one found under the UID.
  for (const std::uint32_t device : {second, first}) {
    sim.ctl({"notify", "--object", std::to_string(device), "--selector", "livn"});
    EXPECT_EQ(
        nextLine(*guard),
        (Json{{"event", "aggregate_alive_changed"}, {"agg", device}, {"alive", true}, {"alive_50ms", true}}));
  }

  // One goes away: its line is read after it has gone.
  sim.ctl({"remove-device", "--uid", "guarded.uid"});
  const Json gone = nextEvent(*guard, "aggregate_alive_changed");
  // remove-device is given only the UID, which two devices share, so either ID may be the one that
  // went.
  EXPECT_TRUE(gone["agg"] == first || gone["agg"] == second) << gone;
  EXPECT_EQ(gone["alive"], false) << gone;
  EXPECT_TRUE(gone["alive_50ms"] == "err" || gone["alive_50ms"] == false) << gone;

  const auto recreated = addAggregate(sim, "guarded.uid");
  // With a reused ID, a late line of the old device would pass for one of the new.
  ASSERT_NE(recreated, first);
  // The device-list change attaches the new device; ask until its listener is in place
  // (lines of the other device's end may come first).
  Json line = Json::object();
  for (int i = 0; i < 20 && line.value("agg", 0U) != recreated; ++i) {
    sim.ctl({"notify", "--object", std::to_string(recreated), "--selector", "livn"});
    // Without this reset, a round that times out would leave the previous round's line standing as
    // its result.
    line = Json::object();
    if (auto text = guard->readLine(0.5)) line = Json::parse(*text);
  }
  EXPECT_EQ(
      line,
      (Json{
          {"event", "aggregate_alive_changed"}, {"agg", recreated}, {"alive", true}, {"alive_50ms", true}}));
}

// Another client's device may carry the aggregate's UID: its changes are not ours, whether it
// was there at the start or came with a device-list change.
TEST_F(Guard, APlainDeviceWithTheUIDIsNotReportedAsTheAggregate) {
  // Added before the aggregate, so a lookup that takes the first device with the UID would land on
  // this one. Being not alive, it would also give a different line.
  const auto before = addDevice(sim, "guarded.uid", {"--out", "2", "--alive", "0"});
  const auto aggregate = addAggregate(sim, "guarded.uid");
  auto host = startHost();
  auto guard = startGuard(host->pid(), {"--aggregate-uid", "guarded.uid"});
  const Json aggregateLine{
      {"event", "aggregate_alive_changed"}, {"agg", aggregate}, {"alive", true}, {"alive_50ms", true}};
  // The plain device is notified first: if it had a listener, its line would come ahead of the
  // aggregate's and fail the next check.
  sim.ctl({"notify", "--object", std::to_string(before), "--selector", "livn"});
  sim.ctl({"notify", "--object", std::to_string(aggregate), "--selector", "livn"});
  EXPECT_EQ(nextLine(*guard), aggregateLine);

  const auto after = addDevice(sim, "guarded.uid", {"--out", "2", "--alive", "0"});
  const auto recreated = addAggregate(sim, "guarded.uid");
  // Once the recreated aggregate is heard, the device list that brought both has been gone through.
  Json line = Json::object();
  for (int i = 0; i < 20 && line.value("agg", 0U) != recreated; ++i) {
    sim.ctl({"notify", "--object", std::to_string(recreated), "--selector", "livn"});
    line = Json::object();
    if (auto text = guard->readLine(0.5)) line = Json::parse(*text);
    EXPECT_NE(line.value("agg", 0U), after) << line;
  }
  // The loop also ends after 20 rounds without success, and then the silence checked below would
  // prove nothing.
  ASSERT_EQ(line.value("agg", 0U), recreated) << line;
  while (auto text = guard->readLine(0.5)) EXPECT_EQ(Json::parse(*text).value("agg", 0U), recreated);
  // The lines left over from repeated notifications have been drained, so the pipe is quiet before
  // the plain devices are notified.
  for (const std::uint32_t plain : {before, after}) {
    sim.ctl({"notify", "--object", std::to_string(plain), "--selector", "livn"});
  }
  EXPECT_FALSE(guard->readLine(0.5)) << "a line for a plain device";
}

TEST_F(Guard, AliveReadFailuresAreReportedInTheLine) {
  const auto device = addAggregate(sim, "guarded.uid");
  auto host = startHost();
  auto guard = startGuard(host->pid(), {"--aggregate-uid", "guarded.uid"});
  // Set without --times, as both reads behind the line are expected to fail, the one for "alive"
  // and the one for "alive_50ms".
  sim.ctl({"fail", "--call", "get", "--status", "!obj", "--selector", "livn", "--object",
           std::to_string(device)});
  sim.ctl({"notify", "--object", std::to_string(device), "--selector", "livn"});
  // The number is the four characters of the status read as one big-endian integer: '!obj' is
  // 0x216F626A, which is 560947818.
  EXPECT_EQ(nextLine(*guard), (Json{{"event", "aggregate_alive_changed"},
                                    {"agg", device},
                                    {"alive", false},
                                    {"err", "get_property failed: '!obj' (560947818)"},
                                    {"alive_50ms", "err"}}));
}

TEST_F(Guard, ReportsDefaultOutputChangesAndUnreadableDefaults) {
  auto host = startHost();
  auto guard = startGuard(host->pid());
  sim.ctl({"set-default", "--output", "HDMIDisplayDevice"});
  EXPECT_EQ(nextLine(*guard), (Json{{"event", "default_output_changed"},
                                    {"deviceID", deviceIDs(sim, "HDMIDisplayDevice").at(0)},
                                    {"uid", "HDMIDisplayDevice"},
                                    {"name", "HDMI Display"}}));
  // Fails a single read of the default output. The notification that follows changes no value and
  // only makes the guard read again.
  sim.ctl(
      {"fail", "--call", "get", "--status", "who?", "--selector", "dOut", "--object", "1", "--times", "1"});
  sim.ctl({"notify", "--object", "1", "--selector", "dOut"});
  // Comparing the whole object means that uid and name must be absent, not empty.
  EXPECT_EQ(nextLine(*guard), (Json{{"event", "default_output_changed"}, {"deviceID", 0}}));
}

struct BadArguments {
  std::vector<std::string> args;
  int exitCode;
  const char* message;
};

class GuardBadArguments : public Guard, public ::testing::WithParamInterface<BadArguments> {};

TEST_P(GuardBadArguments, FailBeforeAnyLineOrSignalChange) {
  const BadArguments& bad = GetParam();
  const ProcessResult result = sim.helper(bad.args);
  EXPECT_EQ(result.exitCode, bad.exitCode) << result.err;
  EXPECT_EQ(result.out, "");
  // Fatal, because Json::parse throws on empty text.
  ASSERT_FALSE(result.err.empty());
  EXPECT_EQ(Json::parse(result.err)["error"]["message"], bad.message);
}

// The second row shows that another option does not stand in for the parent pid. The third
// supplies a pid, so the UUID is what fails, with a status of its own.
INSTANTIATE_TEST_SUITE_P(
    Arguments, GuardBadArguments,
    ::testing::Values(BadArguments{{"guard"}, 2, "--parent-pid is required"},
                      BadArguments{{"guard", "--aggregate-uid", "x"}, 2, "--parent-pid is required"},
                      BadArguments{
                          {"guard", "--parent-pid", "2", "--tap-uuid", "xyz"}, 5, "invalid UUID 'xyz'"}));

}  // namespace
}  // namespace monitortest
