/*
 * Runs the built helper with arguments it can answer without an audio system, and compares exit
 * status, standard output and standard error with the expected text byte for byte. Help goes to
 * standard output with status 0, bad arguments become an error line on standard error with status
 * 2. The usage text comes from one golden file, which is checked against both the helper's output
 * and the README, so a change to the usage has to be made in all three places.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/error_payloads.h"
#include "support/run_process.h"

namespace {

using testsupport::ProcessResult;
using testsupport::runProcess;

// The usage text as the host sees it, kept beside the tests as a golden file.
std::string usageText() {
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty text,
  // which the check of the first usage line catches.
  std::ifstream file(std::string(TAVRIN_SOURCE_DIR) + "/tests/cli/usage.txt", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Commands here fail before they reach an audio system; the variable makes
// sure none would be started if one ever did.
ProcessResult runHelper(const std::vector<std::string>& args) {
  testsupport::RunOptions options;
  options.env["TAVRIN_AUDIO_SERVER_SOCKET"] = "/nonexistent/tavrin-cli-test.sock";
  return runProcess(TAVRIN_HELPER_BIN, args, options);
}

std::string badArgsLine(const std::string& message) {
  return testsupport::errorLine(testsupport::badArgsPayload(message));
}

TEST(HelperCli, NoArgumentsGivesMissingCommandThenTheUsage) {
  const ProcessResult r = runHelper({});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  // The golden file stands without the line feed that the helper prints after the usage, so it is
  // added here and in the checks below.
  EXPECT_EQ(r.err, badArgsLine("missing command") + usageText() + "\n");
}

TEST(HelperCli, HelpWordsPrintTheUsageWhateverFollows) {
  const std::string usage = usageText();
  ASSERT_EQ(usage.substr(0, 47), "usage: tavrin-audio-helper <command> [options]\n");
  // A help word in first place wins over options that would fail elsewhere: `--pid abc` after
  // another command is an error, and so is text that is not UTF-8.
  const std::vector<std::vector<std::string>> cases = {
      {"help"}, {"--help"}, {"-h"}, {"help", "--pid", "abc"}, {"-h", "--bogus", "\xFF"}, {"--help", "status"},
  };
  for (const auto& args : cases) {
    const ProcessResult r = runHelper(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.out, usage + "\n") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

// A reader of the README sees exactly what `help` prints.
TEST(HelperCli, TheReadmeShowsTheUsageAsPrinted) {
  std::ifstream file(std::string(TAVRIN_SOURCE_DIR) + "/README.md", std::ios::binary);
  std::stringstream readme;
  readme << file.rdbuf();
  EXPECT_NE(readme.str().find("```text\n" + usageText() + "\n```"), std::string::npos);
}

// `message` is the bare text; badArgsLine wraps it into the full line the helper writes.
struct BadArgsCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(HelperCli, ParseAndDispatchFailuresAreOneErrorLineWithStatusTwo) {
  // Options are parsed before the command is looked up: `no-such-command --pid abc` complains
  // about the pid, and the same command with a valid `--uid x` about the command. Help words count
  // in first place alone, so `status --help` is an unknown argument. For --stats-s, 0 and 0.0001
  // meet different limits and get different messages. Bytes that are not UTF-8 are replaced one by
  // one: \xC0\xAF becomes two U+FFFD.
  const std::vector<BadArgsCase> cases = {
      {{"status", "--help"}, "unknown argument '--help'"},
      {{"HELP"}, "unknown command 'HELP'"},
      {{"Status"}, "unknown command 'Status'"},
      {{"no-such-command"}, "unknown command 'no-such-command'"},
      {{""}, "unknown command ''"},
      {{"no-such-command", "--uid", "x"}, "unknown command 'no-such-command'"},
      {{"no-such-command", "--pid", "abc"}, "--pid 'abc' is not an integer"},
      {{"list-devices", "bogus"}, "unknown argument 'bogus'"},
      {{"start-system", "--autostart", "1"}, "--autostart 1 requires --private 1"},
      {{"relay", "--mic", "--ring-ms", "50"}, "--ring-ms must be >= 100"},
      {{"relay", "--stats-s", "0"}, "--stats-s must be > 0"},
      {{"relay", "--stats-s", "0.0001"}, "--stats-s must be >= 0.001"},
      {{"set-mute", "--volume", "1.5"}, "--volume must be 0..1"},
      {{"guard", "--parent-pid", "1"}, "--parent-pid '1' is not a pid"},
      {{"watch", "--seconds"}, "--seconds needs a value"},
      // Text that is not UTF-8 reaches the line as U+FFFD.
      {{"x\xFFy"}, "unknown command 'x\xEF\xBF\xBDy'"},
      {{"status", "--pid", "\xC0\xAF"}, "--pid '\xEF\xBF\xBD\xEF\xBF\xBD' is not an integer"},
      {{"status", "--tap-uuid"}, "--tap-uuid needs a value"},
      // Quotes and slashes in the text stay readable JSON.
      {{"a\"b/c"}, "unknown command 'a\"b/c'"},
  };
  for (const BadArgsCase& c : cases) {
    const ProcessResult r = runHelper(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, badArgsLine(c.message));
  }
}

}  // namespace
