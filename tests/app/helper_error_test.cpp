/*
 * Pins down what a caller of the program can observe of an error: the JSON line, the exit status
 * and the text of a status code. The first test goes through the error kinds one by one; the
 * others cover catching, the choice between a permission failure and a plain one, and the rule for
 * showing a status as four characters.
 */
#include "app/helper_error.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/json_line.h"

namespace tavrin {
namespace {

struct ErrorCase {
  HelperError error;
  std::string line;  // jsonLine of the payload
  int exitCode;
};

// The expected lines are compared as whole text, so key order and spacing count as well as values.
// Exit statuses run from 2 to 7, one for each kind, and the three noProcess cases share 3 whatever
// their list holds, even an empty one.
TEST(HelperError, EachCaseHasItsPayloadAndExitStatus) {
  const std::vector<ErrorCase> cases = {
      {HelperError::badArgs("missing command"),
       R"j({"code":"bad_args","message":"missing command","op":"parse","osstatus":0})j", 2},
      {HelperError::noProcess({412, 977}),
       R"j({"code":"no_process","message":"no audio process object for pids [412, 977]","op":"translate_pid","osstatus":0,"pids":[412,977]})j",
       3},
      {HelperError::noProcess({}),
       R"j({"code":"no_process","message":"no audio process object for pids []","op":"translate_pid","osstatus":0,"pids":[]})j",
       3},
      {HelperError::noProcess({-7}),
       R"j({"code":"no_process","message":"no audio process object for pids [-7]","op":"translate_pid","osstatus":0,"pids":[-7]})j",
       3},
      {HelperError::osStatus("get_property", 0x77686F3F),
       R"j({"code":"osstatus","message":"get_property failed: 'who?' (2003332927)","op":"get_property","osstatus":2003332927})j",
       4},
      {HelperError::osStatus("set_property", -50),
       R"j({"code":"osstatus","message":"set_property failed: -50","op":"set_property","osstatus":-50})j", 4},
      {HelperError::badUUID("xyz"),
       R"j({"code":"bad_uuid","message":"invalid UUID 'xyz'","op":"parse","osstatus":0})j", 5},
      {HelperError::permission("create_tap", 0x6E6F7065),
       R"j({"code":"permission","message":"create_tap refused: 'nope' (1852797029)","op":"create_tap","osstatus":1852797029})j",
       6},
      {HelperError::engine("engine start failed"),
       R"j({"code":"engine","message":"engine start failed","op":"engine_start","osstatus":0})j", 7},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(jsonLine(c.error.payload()), c.line);
    EXPECT_EQ(c.error.exitCode(), c.exitCode) << c.line;
    // The accessors and the payload must agree, since some callers use op() or what() and never
    // look at the JSON.
    EXPECT_EQ(c.error.op(), c.error.payload().at("op")) << c.line;
    EXPECT_EQ(std::string(c.error.what()), c.error.payload().at("message")) << c.line;
  }
}

// A handler written for any standard error must not let this one pass by.
TEST(HelperError, IsCaughtAsAStandardException) {
  // Caught by reference to the base, so what() must be the override. Returning from that handler
  // is the only way past the failure at the end; the catch-all falls through to it.
  try {
    throw HelperError::osStatus("destroy_tap", 0x73746F70);
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "destroy_tap failed: 'stop' (1937010544)");
    return;
  } catch (...) {
  }
  ADD_FAILURE() << "not caught as a std::exception";
}

// Only the exact status 'nope' becomes a permission failure, with its own exit status and
// "refused" in place of "failed" in the message.
TEST(HelperError, ClassifyMakesNopeAPermissionFailure) {
  const HelperError refused = classify("create_aggregate", 0x6E6F7065);
  EXPECT_EQ(refused.kind(), HelperError::Kind::permission);
  EXPECT_EQ(refused.exitCode(), 6);
  EXPECT_EQ(refused.payload()["message"], "create_aggregate refused: 'nope' (1852797029)");
  EXPECT_EQ(refused.payload()["code"], "permission");

  // Near misses stay plain failures: 0x6E6F7066 is one above 'nope', and 0x4E4F5045 is the same
  // letters in upper case. Status 0 must work too, as makeTap passes it when a creation succeeds
  // without an object.
  for (const std::int32_t status : {0, -50, 0x77686F3F, 0x6E6F7066, 0x4E4F5045}) {
    const HelperError other = classify("create_tap", status);
    EXPECT_EQ(other.kind(), HelperError::Kind::osStatus) << status;
    EXPECT_EQ(other.exitCode(), 4);
    EXPECT_EQ(other.payload()["osstatus"], status);
    EXPECT_EQ(other.text(), "create_tap");
  }
}

// The bytes are read from the highest down: 0x6E, 0x6F, 0x70, 0x65 give n, o, p, e. Printable
// means 0x20 to 0x7E, and the cases sit on both edges; a single byte outside, first or last,
// leaves just the signed decimal. Quote characters inside the four are not escaped.
TEST(HelperError, FourCCQuotesOnlyFourPrintableBytes) {
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {0x6E6F7065, "'nope' (1852797029)"},
      {0x20202020, "'    ' (538976288)"},
      {0x7E7E7E7E, "'~~~~' (2122219134)"},
      {0x27222927, "''\")'' (656550183)"},
      {0, "0"},
      {-50, "-50"},
      {0x7F6E6F70, "2137943920"},  // DEL is not printable
      {0x6E6F701F, "1852796959"},  // nor is a control byte, even the last one
      {0x1F6E6F70, "527331184"},
      {std::numeric_limits<std::int32_t>::min(), "-2147483648"},
      {-1, "-1"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(fourCC(status), text) << status;
  }
}

}  // namespace
}  // namespace tavrin
