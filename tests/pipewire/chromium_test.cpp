// A browser as a web meeting app uses audio, through pipewire-pulse: headless
// Chromium plays a WebAudio tone from its audio service (a process of its
// own, captured and muted by that PID), lists our sources among its inputs
// and hears the relay's microphone; when the microphone goes, its track
// never carries the real microphone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipewire/pipewire_environment.h"
#include "pipewire/relay_host.h"
#include "support/background_process.h"
#include "support/desktop_recorders.h"
#include "support/identities.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using testsupport::Json;

constexpr double kPageHz = 660;
constexpr double kOtherHz = 1000;

// The page, driven line by line (tests/pipewire/chromium/chromium_page.py).
class ChromiumPage {
 public:
  explicit ChromiumPage(const testsupport::PrivatePipeWire& pw)
      : driver_(testsupport::programOnPath("python3"),
                {TAVRIN_SOURCE_DIR "/tests/pipewire/chromium/chromium_page.py"}, pw.env()) {
    const auto first = driver_.readLine(60);
    const Json ready = Json::parse(first.value_or(""), nullptr, false);
    if (ready.is_object() && ready.value("ready", false)) browserPid_ = ready.value("pid", 0);
  }
  // The driver ends the browser once its input ends; killed first, it would leave the browser running
  // into the next test.
  ~ChromiumPage() {
    driver_.closeInput();
    driver_.wait(20);
  }
  pid_t browserPid() const { return browserPid_; }
  // The value of the awaited expression; null with a test failure when it threw.
  Json eval(const std::string& expression, double seconds = 30) {
    driver_.writeInput(expression + "\n");
    const Json reply = Json::parse(driver_.readLine(seconds).value_or(""), nullptr, false);
    if (!reply.is_object() || reply.contains("error")) {
      ADD_FAILURE() << expression << ": " << reply.dump();
      return Json();
    }
    return reply.value("value", Json());
  }

 private:
  testsupport::BackgroundProcess driver_;
  pid_t browserPid_ = 0;
};

// The browser's processes: its own and every descendant's.
bool inBrowser(pid_t pid, pid_t browser) {
  for (int depth = 0; pid > 1 && depth < 8; ++depth) {
    if (pid == browser) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    rest >> state >> pid;
  }
  return false;
}

class Chromium : public PipeWireEngineTest {
 protected:
  // The PID the helper lists for the page's sound, once it plays.
  pid_t pagePid(const ChromiumPage& page) {
    pid_t found = 0;
    EXPECT_TRUE(eventually(
        [&] {
          for (const Json& process : ok({"list-processes"})) {
            const pid_t pid = process.value("pid", 0);
            if (inBrowser(pid, page.browserPid())) found = pid;
          }
          return found != 0;
        },
        10))
        << "no process of the browser is listed";
    return found;
  }
};

::testing::AssertionResult hears(const testsupport::ToneFigures& heard, double hz, double rms) {
  if (std::fabs(heard.frequency - hz) < hz * 0.02 && std::fabs(heard.rms - rms) < 0.05) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "heard " << heard.frequency << " Hz at RMS " << heard.rms << ", not " << hz << " Hz at " << rms;
}

TEST_F(Chromium, ThePagesToneIsTheAudioServicesProcessCapturedLeftOutAndMutedByItsPid) {
  ChromiumPage page(*pw);
  ASSERT_GT(page.browserPid(), 0) << "the browser did not start";
  ASSERT_EQ(page.eval("playTone(" + std::to_string(kPageHz) + ")"), "running");
  const pid_t plays = pagePid(page);
  ASSERT_NE(plays, 0);
  EXPECT_NE(plays, pw->pulsePid());

  testsupport::BackgroundProcess other(testsupport::programOnPath("paplay"),
                                       {testsupport::writeToneWav(*pw, kOtherHz, 60)}, pw->env());
  ASSERT_TRUE(testsupport::awaitStreamRunning(*pw, other.pid()));
  const double level = 0.5 / std::sqrt(2.0);
  struct Case {
    std::vector<std::string> args;
    double aggregateHears;
  };
  const std::string pid = std::to_string(plays);
  for (const Case& c : std::vector<Case>{{{"start-system", "--exclusive", "false", "--pid", pid}, kPageHz},
                                         {{"start-system", "--exclusive", "true", "--pid", pid}, kOtherHz}}) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ok(c.args);
    EXPECT_TRUE(hears(testsupport::analyseTone(testsupport::recordWith(
                          *pw, testsupport::DesktopRecorder::parecord, testsupport::kSystemUID, 1)),
                      c.aggregateHears, level));
  }
  ok({"start-system", "--exclusive", "false", "--mute", "muted", "--pid", pid});
  EXPECT_TRUE(hears(testsupport::analyseTone(testsupport::recordSink(*pw, "speakers", 1)), kOtherHz, level))
      << "the page is still heard on the speakers";
}

TEST_F(Chromium, ThePageListsOurSourcesHearsTheMicrophoneAndNeverTheRealOneAfterIt) {
  ok({"start-system"});
  RelayHost host(*server);
  ASSERT_TRUE(host.ready());
  ChromiumPage page(*pw);
  ASSERT_GT(page.browserPid(), 0) << "the browser did not start";
  std::vector<std::string> labels;
  for (const Json& input : page.eval("inputs()")) labels.push_back(input.value("label", ""));
  EXPECT_NE(std::find(labels.begin(), labels.end(), testsupport::kMicName), labels.end())
      << testing::PrintToString(labels);
  EXPECT_NE(std::find(labels.begin(), labels.end(), testsupport::kSystemName), labels.end())
      << testing::PrintToString(labels);

  // Listed, and no longer needed: with the system tap covering the page's own output while the page
  // records the microphone, the server's relay stream stalls now and then (left open).
  ok({"stop"});

  EXPECT_EQ(page.eval("openInput('" + testsupport::kMicName + "')").value("label", ""),
            testsupport::kMicName);
  const Json live = page.eval("listen(1)");
  EXPECT_TRUE(hears({live.value("hz", 0.0), live.value("rms", 0.0)}, RelayHost::kHz, RelayHost::kRms))
      << live.dump() << testing::PrintToString(testsupport::graphSets(testsupport::dumpGraph(*pw))) << [&] {
           std::string states;
           const auto graph = testsupport::dumpGraph(*pw);
           for (const Json& node : graph.objects()) {
             if (node.value("type", "") != "PipeWire:Interface:Node") continue;
             states += testsupport::nodeProp(node, "node.name") + "=" + node["info"].value("state", "") + " ";
           }
           return states;
         }();

  host.end();
  const Json after = page.eval("listen(1.5)");
  EXPECT_FALSE(std::fabs(after.value("hz", 0.0) - 440) < 22 && after.value("rms", 0.0) > 0.01)
      << "the page hears the test microphone: " << after.dump();
  // Its stream was ended rather than moved: the page sees the track end, as when a device is unplugged.
  EXPECT_TRUE(after.value("ended", false)) << after.dump();
  EXPECT_EQ(after.value("readyState", ""), "ended") << after.dump();
}

}  // namespace
}  // namespace pwtest
