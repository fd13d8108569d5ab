// watch's logic in this process: the changes are made on the main queue while
// the command runs it, so every line comes within a short run. A listener's
// block reads the value when it runs, as on the platform: each change is made
// only after the blocks of the one before have run.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

#include "platform/main_queue.h"
#include "support/audio_state.h"
#include "support/helper_runs.h"
#include "support/identities.h"
#include "support/in_process.h"

namespace monitortest {
namespace {

using namespace testsupport;  // NOLINT(google-build-using-namespace)

// Runs the watch command inside the test process for 0.3 s and feeds it changes through the same
// main queue that its loop drains. The first change is queued before the command starts, and each
// change queues the next once it is made, so the listener blocks of one run before the other. The
// output is collected when the command returns and split into lines, which the tests check for
// order, for the marks of failed reads, and for blocks left from an earlier machine.
class WatchInProcess : public InProcessTest {
 protected:
  using Steps = std::vector<std::function<void()>>;

  // `watch --seconds 0.3 <args>` with the changes made one by one once its loop runs: its lines.
  std::vector<std::string> watch(const std::vector<std::string>& args, const Steps& changes) {
    // Must come before runInProcess, which returns only when the command has ended. The queued
    // blocks share ownership of this copy of the steps, so the list lives as long as a block needs
    // it.
    post(std::make_shared<Steps>(changes), 0);
    const ProcessResult result = runInProcess(concat({"watch", "--seconds", "0.3"}, args));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines;
    std::istringstream text(result.out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // Each step is posted behind the blocks its predecessor caused.
  static void post(const std::shared_ptr<Steps>& steps, std::size_t next) {
    // Ends the chain, and makes an empty list of changes queue nothing at all.
    if (next == steps->size()) return;
    platform::MainQueue::main().async([steps, next] {
      (*steps)[next]();
      // Queued only after the step has run. If step 0 causes listener block B, the queue runs step
      // 0, B, step 1. Posting all steps at the start would give step 0, step 1, B, and B would
      // then read the value step 1 had set.
      post(steps, next + 1);
    });
  }

  // Throws on a line that is not JSON, which fails the test. A test that cares how a number is
  // written keeps the raw lines as well.
  static std::vector<Json> parsed(const std::vector<std::string>& lines) {
    std::vector<Json> events;
    for (const auto& line : lines) events.push_back(Json::parse(line));
    return events;
  }
};

TEST_F(WatchInProcess, LinesFollowTheChangesInOrderBetweenWatchingAndDone) {
  const auto events = parsed(watch({}, {
                                           [this] {
                                             sim.ctl({"set-default", "--output", "USBHeadsetDevice"});
                                           },
                                           [this] {
                                             addDevice(sim, "WatchTestDevice", {"--out", "2"});
                                           },
                                           [this] {
                                             sim.ctl({"set-default", "--output", "HDMIDisplayDevice"});
                                           },
                                       }));
  // Three changes between "watching" and "done" make five lines. Fatal, because the checks below
  // index up to 4.
  ASSERT_EQ(events.size(), 5U);
  EXPECT_EQ(events[0]["event"], "watching");
  EXPECT_EQ(events[0]["watched"], Json::array({"default_output", "device_list"}));
  // The two times cannot be known beforehand, so they are copied from the line itself. The
  // comparison still fixes the other values and rules out further keys.
  EXPECT_EQ(events[1], (Json{{"event", "default_output_changed"},
                             {"deviceID", deviceID(sim, "USBHeadsetDevice")},
                             {"uid", "USBHeadsetDevice"},
                             {"name", "USB Headset"},
                             {"t", events[1]["t"]},
                             {"t_rel", events[1]["t_rel"]}}));
  EXPECT_EQ(events[2]["event"], "device_list_changed");
  // The device added by the second step is the fifth, so the machine starts with four.
  EXPECT_EQ(events[2]["count"], 5);
  EXPECT_EQ(events[3]["event"], "default_output_changed");
  EXPECT_EQ(events[3]["uid"], "HDMIDisplayDevice");
  EXPECT_EQ(events[4]["event"], "done");
  // Neighbours may be equal, as two lines can be written within one tick of the clock.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_LE(events[i - 1]["t_rel"].get<double>(), events[i]["t_rel"].get<double>()) << i;
  }
  // A hundredth of a second below the 0.3 s asked for, to allow for rounding.
  EXPECT_GE(events[4]["t_rel"].get<double>(), 0.29);
}

TEST_F(WatchInProcess, ValuesThatCannotBeReadAreMarkedNotDropped) {
  // The aggregate and the tap must exist before watch starts, since it lists their items in its
  // first line.
  expectOk(runInProcess({"start-system"}));
  const std::string aggregate = std::to_string(deviceID(sim, kSystemUID));
  const std::string tap = std::to_string(tapIDs(sim, kSystemTap).at(0));
  const auto lines = watch({}, {
                                   [&] {
                                     // Each failure is bound to one selector on one object and
                                     // lasts for one read. Setting it in the same step as its
                                     // notification makes watch's next read of that value the one
                                     // that fails.
                                     fault(sim, {"--call", "get", "--status", "who?", "--selector", "nsrt",
                                                 "--object", aggregate, "--times", "1"});
                                     sim.ctl({"notify", "--object", aggregate, "--selector", "nsrt"});
                                   },
                                   [&] {
                                     fault(sim, {"--call", "get", "--status", "!obj", "--selector", "tfmt",
                                                 "--object", tap, "--times", "1"});
                                     sim.ctl({"notify", "--object", tap, "--selector", "tfmt"});
                                   },
                                   [&] {
                                     fault(sim, {"--call", "get_size", "--status", "!obj", "--selector",
                                                 "dev#", "--object", "1", "--times", "1"});
                                     sim.ctl({"notify", "--object", "1", "--selector", "dev#"});
                                   },
                                   [&] {
                                     // The same notification as in the first step, now without a
                                     // failure: the real rate of 48000 must come back, so one
                                     // failed read does not end the watching.
                                     sim.ctl({"notify", "--object", aggregate, "--selector", "nsrt"});
                                   },
                               });
  ASSERT_EQ(lines.size(), 6U);
  const auto events = parsed(lines);
  EXPECT_EQ(events[0]["watched"], Json::array({"default_output", "device_list", "aggregate_rate",
                                               "aggregate_alive", "tap_format"}));
  EXPECT_EQ(events[1]["event"], "aggregate_rate_changed");
  // The integer -1, not -1.0.
  EXPECT_NE(lines[1].find("\"rate\":-1,"), std::string::npos) << lines[1];
  EXPECT_EQ(events[2]["event"], "tap_format_changed");
  // A format has no value that could mark a failed read, so both keys are left out.
  EXPECT_FALSE(events[2].contains("sample_rate") || events[2].contains("channels")) << lines[2];
  EXPECT_EQ(events[3]["event"], "device_list_changed");
  // A count of 0 would look like an empty device list, so -1 marks the failed read.
  EXPECT_EQ(events[3]["count"], -1);
  EXPECT_EQ(events[4]["event"], "aggregate_rate_changed");
  EXPECT_EQ(events[4]["rate"], 48000.0);
  EXPECT_EQ(events[5]["event"], "done");
}

TEST_F(WatchInProcess, BlocksOfAnEarlierMachineNeverRun) {
  // A listener of the last machine, its change not yet delivered when the machine goes.
  expectOk(runInProcess({"start-system"}));
  bool ran = false;
  // Registered directly with the platform layer, not through watch, so the test can tell by ran
  // whether this very block was called.
  ASSERT_EQ(platform::addPropertyListener(
                1, {hal::kAudioHardwarePropertyDefaultOutputDevice, hal::kAudioObjectPropertyScopeGlobal, 0},
                [&] { ran = true; }),
            0);
  // Nothing runs the main queue between this change and watch below, so the listener's block is
  // still waiting when reset takes the machine away.
  sim.ctl({"set-default", "--output", "HDMIDisplayDevice"});
  sim.reset();
  // This run drains the queue, so a block that had outlived the reset would be called here and set
  // ran.
  const auto lines = watch({}, {});
  EXPECT_FALSE(ran);
  // Just "watching" and "done": the change made before the reset must not show up as a line
  // either.
  EXPECT_EQ(lines.size(), 2U);
}

}  // namespace
}  // namespace monitortest
