/*
 * Checks how removeWithRetries() repeats a failing removal, when it gives up and what it returns.
 * Most cases go through removeFailing(), which scripts the outcome of each attempt and counts
 * attempts and pauses, so they need no real waiting. The last test leaves out the pause callback
 * and measures the built-in delay.
 */
#include "taps/removal_retries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/helper_error.h"

namespace {

using tavrin::HelperError;
using tavrin::removeWithRetries;

struct Attempts {
  int calls = 0;
  int pauses = 0;
  // Empty after a success, otherwise the text of the failure that ended the retries.
  std::optional<std::string> result;
};

// failures: what attempts 1, 2, ... throw; an attempt past the list succeeds.
Attempts removeFailing(const std::vector<std::function<void()>>& failures) {
  Attempts a;
  a.result = removeWithRetries(
      [&] {
        // Counted before anything is thrown, so failed attempts are included; the old value is the
        // zero-based index into failures.
        const int attempt = a.calls++;
        if (attempt < static_cast<int>(failures.size())) failures[static_cast<std::size_t>(attempt)]();
      },
      [&] { ++a.pauses; });
  return a;
}

void throwOs(const std::string& op) { throw HelperError::osStatus(op, 0x6E6F7065); }

TEST(RemoveWithRetries, StopsAtTheFirstSuccess) {
  const Attempts first = removeFailing({});
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.pauses, 0);
  EXPECT_EQ(first.result, std::nullopt);

  const Attempts third =
      removeFailing({[] { throwOs("destroy_aggregate"); }, [] { throwOs("destroy_tap"); }});
  EXPECT_EQ(third.calls, 3);
  // Pauses fall only between attempts: two failures and a success make three calls and two pauses.
  EXPECT_EQ(third.pauses, 2);
  EXPECT_EQ(third.result, std::nullopt);
}

TEST(RemoveWithRetries, GivesUpAfterFiveAttemptsWithTheFifthFailuresText) {
  const Attempts helperErrors =
      removeFailing({[] { throwOs("destroy_aggregate"); }, [] { throwOs("destroy_aggregate"); },
                     [] { throwOs("destroy_aggregate"); }, [] { throwOs("destroy_aggregate"); },
                     [] { throwOs("destroy_tap"); }, [] { throwOs("never reached"); }});
  EXPECT_EQ(helperErrors.calls, 5);
  // No pause follows the fifth failure. The sixth entry is there to show up in the counts if
  // another attempt were made.
  EXPECT_EQ(helperErrors.pauses, 4);
  // The first four failures name another operation, so this tells the last failure's text from the
  // first's. For a HelperError the text is the operation name alone.
  EXPECT_EQ(helperErrors.result, "destroy_tap");

  const auto other = [] { throw std::runtime_error("socket closed"); };
  const Attempts mixed = removeFailing(
      {[] { throwOs("destroy_tap"); }, other, [] { throw 42; }, [] { throwOs("destroy_tap"); }, other});
  // An exception that is no std::exception, the thrown 42, is retried like the others and does not
  // escape.
  EXPECT_EQ(mixed.calls, 5);
  EXPECT_EQ(mixed.result, "socket closed");

  const Attempts permission =
      removeFailing({[] { throwOs("x"); }, [] { throwOs("x"); }, [] { throwOs("x"); }, [] { throwOs("x"); },
                     [] { throw HelperError::permission("destroy_tap", 1); }});
  // A permission error on the last attempt is also reported by its operation name.
  EXPECT_EQ(permission.result, "destroy_tap");
}

TEST(RemoveWithRetries, PausesAbout200MsBetweenAttemptsByDefault) {
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::string> result = removeWithRetries([&] {
    // Throws on calls 1 and 2 and succeeds on call 3, which gives the two pauses timed below.
    if (++calls < 3) throw std::runtime_error("busy");
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(calls, 3);
  // Two pauses happened; how long they take is the platform's business.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
}

}  // namespace
