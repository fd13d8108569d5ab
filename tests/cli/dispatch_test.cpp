/*
 * Runs helper commands and checks that what they write is a single line of JSON: on standard
 * output with status 0, or on standard error with status 4. Failures are staged in two ways: a
 * spawned helper is pointed at a socket where nothing answers, and a run inside the test process
 * has an exception thrown from a call. singleLine holds the line rule for the spawned runs.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "app/json.h"
#include "support/helper_runs.h"
#include "support/in_process.h"
#include "support/run_process.h"
#include "support/server_fixture.h"

namespace {

using tavrin::Json;
using testsupport::ProcessResult;

// One line ending in a line feed, holding one JSON value.
Json singleLine(const std::string& text) {
  // Needed beside the next check: for an empty text, find gives npos and size() - 1 wraps round to
  // the same value, so the two would compare equal.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  return Json::parse(text);
}

TEST(HelperDispatch, ListCommandsIgnoreValidOptions) {
  const testsupport::TestServer sim;
  const ProcessResult plain = sim.helper({"list-devices"});
  const ProcessResult withUid = sim.helper({"list-devices", "--uid", "x", "--mic"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(withUid.exitCode, 0) << withUid.err;
  EXPECT_TRUE(singleLine(plain.out).is_array());
  EXPECT_EQ(withUid.out, plain.out);
  EXPECT_EQ(withUid.err, "");
}

TEST(HelperDispatch, StatusWritesItsDictionaryAsOneLine) {
  const testsupport::TestServer sim;
  const ProcessResult r = sim.helper({"status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(singleLine(r.out).is_object());
  EXPECT_EQ(r.err, "");
}

TEST(HelperDispatch, AnAudioSystemFailureIsAnOsStatusLineWithStatusFour) {
  // Nothing answers on a socket named explicitly: every call fails.
  testsupport::RunOptions options;
  options.env["TAVRIN_AUDIO_SERVER_SOCKET"] = "/nonexistent/tavrin-cli-test.sock";
  for (const char* command : {"list-devices", "status"}) {
    const ProcessResult r = testsupport::runProcess(TAVRIN_HELPER_BIN, {command}, options);
    EXPECT_EQ(r.exitCode, 4) << command;
    EXPECT_EQ(r.out, "") << command;
    // The exact status is left open, but it must not be zero, which would mean success.
    const Json error = singleLine(r.err).at("error");
    EXPECT_EQ(error.at("code"), "osstatus") << r.err;
    EXPECT_NE(error.at("osstatus"), 0) << r.err;
  }
}

// In this process, so that the failure can be staged inside a command.
TEST(HelperDispatch, AFailureThatIsNoHelperErrorIsInternalWithStatusFour) {
  // The in-process state is shared between tests, so it is cleared before the failure is set up.
  testsupport::inProcess().reset();
  testsupport::inProcess().throwFromNextCall(std::make_exception_ptr(std::bad_alloc()));
  const ProcessResult r = testsupport::runInProcess({"list-devices"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.out, "");
  // The exception carries neither an operation nor a status, so the line has "unknown" and 0 in
  // their place.
  EXPECT_EQ(r.err, R"({"error":{"code":"internal","message":"std::bad_alloc","op":"unknown","osstatus":0}})"
                   "\n");
  // The next run is an ordinary one.
  EXPECT_TRUE(testsupport::expectOk(testsupport::runInProcess({"list-devices"})).is_array());
}

}  // namespace
