/*
 * Runs the helper, either as a separate process or through its entry point in this one, and checks
 * the exit status and output against its one-line JSON form. Both ways yield a ProcessResult, so
 * the expect functions serve either. For a helper left running, nextLine reads and parses one line
 * at a time and nextEvent builds on it to wait for a given event.
 */
#include "support/helper_runs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "app/entry.h"
#include "support/audio_state.h"
#include "support/captured_fd.h"
#include "support/error_payloads.h"

namespace testsupport {

namespace {

// "ok\n" passes; "ok" and "a\nb\n" do not. The empty check matters: size() - 1 would wrap round to
// npos, which is also what find returns when there is no newline.
bool oneLine(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

}  // namespace

Json expectOk(const ProcessResult& result) {
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(oneLine(result.out)) << "one line: " << result.out;
  return Json::parse(result.out, nullptr, false);
}

Json expectError(const ProcessResult& result, int exitCode) {
  EXPECT_EQ(result.exitCode, exitCode) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(oneLine(result.err)) << result.err;
  // With exceptions off, text that is no JSON parses to a discarded value. It contains no "error",
  // so the caller gets null.
  const Json line = Json::parse(result.err, nullptr, false);
  return line.contains("error") ? line["error"] : Json();
}

void expectFailure(const ProcessResult& result, int exitCode, const Json& payload) {
  EXPECT_EQ(result.exitCode, exitCode) << result.err;
  EXPECT_EQ(result.err, errorLine(payload));
  EXPECT_EQ(result.out, "");
}

Json startSystem(const TestServer& sim, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"start-system"};
  args.insert(args.end(), extra.begin(), extra.end());
  const Json out = runOk(sim, args);
  // Whatever was there before, a start leaves exactly its one pair.
  const Json state = sim.state();
  EXPECT_EQ(devicesIn(state, out.value("aggregateUID", "")).size(), 1U) << out;
  EXPECT_EQ(tapsIn(state, out.value("tapUUID", "")).size(), 1U) << out;
  return out;
}

ProcessResult runInProcess(const std::vector<std::string>& args) {
  // Both captures must be in place before the call. Should it throw, their destructors put the
  // descriptors back.
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  ProcessResult result;
  result.exitCode = tavrin::runCommandLine(args);
  result.err = err.text();
  result.out = out.text();
  return result;
}

std::unique_ptr<BackgroundProcess> startHelper(const TestServer& sim, const std::vector<std::string>& args) {
  return std::make_unique<BackgroundProcess>(TAVRIN_HELPER_BIN, args, sim.env());
}

Json nextLine(BackgroundProcess& process, double timeoutSeconds) {
  const std::optional<std::string> line = process.readLine(timeoutSeconds);
  if (!line) {
    ADD_FAILURE() << "no line within " << timeoutSeconds << " s";
    return Json();
  }
  Json parsed = Json::parse(*line, nullptr, false);
  if (parsed.is_discarded()) ADD_FAILURE() << "not JSON: " << *line;
  return parsed;
}

Json nextEvent(BackgroundProcess& process, std::string_view event, double timeoutSeconds,
               std::vector<Json>* skipped) {
  // A relay writes a "stats" line every few seconds: long waits pass over hundreds.
  for (int n = 0; n < 500; ++n) {
    // The timeout is for each line, not for the whole wait, so a steady stream of other events can
    // hold this far longer than timeoutSeconds.
    Json line = nextLine(process, timeoutSeconds);
    // A null line means nextLine has already failed the test, so reading stops here.
    if (line.is_null() || line.value("event", "") == event) return line;
    if (skipped) skipped->push_back(line);
  }
  ADD_FAILURE() << "no \"" << event << "\" line";
  return Json();
}

}  // namespace testsupport
