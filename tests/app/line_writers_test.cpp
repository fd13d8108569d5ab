/*
 * Checks what reaches the standard descriptors: the JSON lines of emit, guardEmit and emitErr, and
 * the error line that reportFailure writes for the exception being handled. A CapturedFd takes
 * over a descriptor for its scope, so it must exist before the writer runs and be read before the
 * scope ends. The failure tests share reported(), which pairs the captured text with the exit
 * status.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "app/failure_report.h"
#include "app/helper_error.h"
#include "app/json_line.h"
#include "support/captured_fd.h"

namespace tavrin {
namespace {

TEST(LineWriters, EachWriterPutsOneLineOnItsDescriptor) {
  const Json value{{"path", "a/b"}, {"n", 1}};
  // The keys come out sorted, so "n" precedes "path" although the value lists them the other way
  // round.
  const std::string line = R"({"n":1,"path":"a/b"})"
                           "\n";
  {
    CapturedFd out(STDOUT_FILENO);
    emit(value);
    guardEmit(value);
    EXPECT_EQ(out.text(), line + line);
  }
  {
    // Both descriptors are captured, so a line that went to standard output by mistake would be
    // seen and not just be absent here.
    CapturedFd err(STDERR_FILENO);
    CapturedFd out(STDOUT_FILENO);
    emitErr(value);
    // A NaN cannot be written as JSON, so the writer puts out the fallback line, with the same
    // line end as any other.
    emitErr(Json{{"x", std::nan("")}});
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), line + std::string(kFallbackLine) + "\n");
  }
}

TEST(LineWriters, ALongLineArrivesWhole) {
  // 1 << 20 is 1048576 characters, so a writer that stopped after a partial write would leave a
  // shorter text.
  const std::string big(1 << 20, 'x');
  CapturedFd out(STDOUT_FILENO);
  emit(Json{{"big", big}});
  EXPECT_EQ(out.text(), R"({"big":")" + big + "\"}\n");
}

// Throws inside the try so that reportFailure runs while the exception is still being handled; it
// takes no argument and has to find the exception itself.
template <typename Thrower>
std::pair<int, std::string> reported(Thrower thrower) {
  CapturedFd err(STDERR_FILENO);
  // Stays -1 if the thrower returns normally, which matches none of the expected statuses.
  int status = -1;
  try {
    thrower();
  } catch (...) {
    status = reportFailure();
  }
  return {status, err.text()};
}

TEST(FailureReport, HelperErrorsKeepTheirPayloadAndStatus) {
  EXPECT_EQ(
      reported([] { throw HelperError::badArgs("unknown command 'x'"); }),
      std::make_pair(
          2, std::string(
                 R"({"error":{"code":"bad_args","message":"unknown command 'x'","op":"parse","osstatus":0}})"
                 "\n")));
  EXPECT_EQ(
      reported([] { throw HelperError::osStatus("get_property", -50); }),
      std::make_pair(
          4,
          std::string(
              R"({"error":{"code":"osstatus","message":"get_property failed: -50","op":"get_property","osstatus":-50}})"
              "\n")));
  // For these two just the exit status is compared; the text is left unchecked.
  EXPECT_EQ(reported([] { throw classify("create_tap", 0x6E6F7065); }).first, 6);
  EXPECT_EQ(reported([] { throw HelperError::engine("no"); }).first, 7);
}

TEST(FailureReport, AnyOtherFailureIsInternalWithStatusFour) {
  EXPECT_EQ(
      reported([] { throw std::logic_error("no such state"); }),
      std::make_pair(
          4, std::string(
                 R"({"error":{"code":"internal","message":"no such state","op":"unknown","osstatus":0}})"
                 "\n")));
  // The byte 0xFF is not UTF-8, and left alone it would turn the line into the fallback. It is
  // expected as EF BF BD, the encoding of U+FFFD, given in a piece of its own because raw strings
  // do not read escapes.
  EXPECT_EQ(reported([] { throw std::runtime_error("bad \xFF byte"); }),
            std::make_pair(4, std::string(R"({"error":{"code":"internal","message":"bad )"
                                          "\xEF\xBF\xBD"
                                          R"( byte","op":"unknown","osstatus":0}})"
                                          "\n")));
  // An int carries no what() text, so a fixed message takes its place.
  EXPECT_EQ(
      reported([] { throw 42; }),
      std::make_pair(
          4, std::string(
                 R"({"error":{"code":"internal","message":"unknown failure","op":"unknown","osstatus":0}})"
                 "\n")));
}

}  // namespace
}  // namespace tavrin
