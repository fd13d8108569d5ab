// A program started with standard input, output or error closed: its first
// socket (the audio-system connection) must not take one of those numbers, or
// the line meant for the host would be sent to the audio system instead.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/json.h"
#include "support/recording_proxy.h"
#include "support/run_process.h"
#include "support/server_fixture.h"

namespace {

using tavrin::Json;
using testsupport::ProcessResult;
using testsupport::RecordingProxy;
using testsupport::RunOptions;
using testsupport::TestServer;

struct Invocation {
  const char* name;
  bool helper;  // else tavrin-audio-server ctl
  std::vector<std::string> args;
  int exitCode;
  const char* stdoutKey;   // a key of the result line (standard output), or null
  const char* stderrText;  // text of the error line (standard error), or null
};

const std::vector<Invocation>& runs() {
  static const std::vector<Invocation> table = {
      {"HelperResult",
       true,
       {"set-nominal-rate", "--uid", "HDMIDisplayDevice", "--rate", "96000"},
       0,
       "nominalRate",
       nullptr},
      {"HelperError",
       true,
       {"set-nominal-rate", "--uid", "no.such.device", "--rate", "96000"},
       2,
       nullptr,
       "no device with uid"},
      {"SimResult",
       false,
       {"ctl", "set-rate", "--uid", "HDMIDisplayDevice", "--rate", "96000"},
       0,
       "deviceIDs",
       nullptr},
      {"SimError",
       false,
       {"ctl", "set-rate", "--uid", "no.such.device", "--rate", "96000"},
       1,
       nullptr,
       "no device with uid"},
  };
  return table;
}

const std::vector<std::set<int>> kClosedSets = {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};

std::string shown(const std::set<int>& closed) {
  std::string text = "closed:";
  for (const int fd : closed) text += " " + std::to_string(fd);
  return text;
}

TEST(StandardDescriptors, ClosedOnesAreNeverHandedToTheAudioSystemConnection) {
  const TestServer sim;
  for (const Invocation& run : runs()) {
    for (const std::set<int>& closed : kClosedSets) {
      SCOPED_TRACE(std::string(run.name) + ", " + shown(closed));
      const RecordingProxy proxy(sim.socketPath());
      RunOptions options;
      options.closed = closed;
      options.env["TAVRIN_AUDIO_SERVER_SOCKET"] = proxy.path();
      std::vector<std::string> args = run.args;
      if (!run.helper) args.insert(args.end(), {"--socket", proxy.path()});
      const ProcessResult result =
          testsupport::runProcess(run.helper ? TAVRIN_HELPER_BIN : TAVRIN_SERVER_BIN, args, options);

      EXPECT_EQ(result.exitCode, run.exitCode) << result.err;
      const std::string sent = proxy.clientBytes();
      EXPECT_FALSE(sent.empty()) << "it never reached the audio system";
      // Nothing of the result or error line went down the connection...
      if (run.stdoutKey != nullptr) {
        EXPECT_EQ(sent.find(run.stdoutKey), std::string::npos);
      }
      if (run.stderrText != nullptr) {
        EXPECT_EQ(sent.find(run.stderrText), std::string::npos);
      }
      // ...and it went where it should wherever that is open.
      if (run.stdoutKey != nullptr && !closed.contains(1)) {
        EXPECT_TRUE(Json::parse(result.out).contains(run.stdoutKey)) << result.out;
      }
      if (run.stderrText != nullptr && !closed.contains(2)) {
        EXPECT_NE(result.err.find(run.stderrText), std::string::npos) << result.err;
      }
      if (closed.contains(1) || run.stdoutKey == nullptr) {
        EXPECT_EQ(result.out, "");
      }
    }
  }
}

}  // namespace
