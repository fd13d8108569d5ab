/*
 * Checks parse, which turns an argument list into an Options record or throws a HelperError with
 * an exact message. Accepted lists are compared as whole records against the defaults plus a small
 * change, so a field set by accident fails too. Refused lists go through parseFailure, which turns
 * the exception into its text. The cases also fix the order of the checks: each argument's own
 * checks come first, from left to right, and the rules that join several options come after the
 * last argument.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "app/helper_error.h"
#include "app/json_line.h"
#include "app/options.h"

namespace tavrin {

// Readable failures: the record as one JSON line.
void PrintTo(const Options& o, std::ostream* os);
// Stands outside the unnamed namespace because googletest finds PrintTo by argument-dependent
// lookup, which does not search unnamed namespaces. Inside it, failures would fall back to a less
// readable dump.
void PrintTo(const Options& o, std::ostream* os) {
  Json j{{"aggregateUID", o.aggregateUID},
         {"aggregateName", o.aggregateName},
         {"tapUUID", o.tapUUID},
         {"pids", o.pids},
         {"mute", o.mute},
         {"muteGiven", o.muteGiven},
         {"exclusive", o.exclusive},
         {"isPrivate", o.isPrivate},
         {"autostart", o.autostart},
         {"seconds", o.seconds},
         {"mic", o.mic},
         {"idsGiven", o.idsGiven},
         {"prebufferMs", o.prebufferMs},
         {"preSilenceMs", o.preSilenceMs},
         {"nominalRate", o.nominalRate},
         {"ringMs", o.ringMs},
         {"statsS", o.statsS},
         {"adopt", o.adopt},
         {"cleanup", o.cleanup},
         {"mono", o.mono}};
  // Optional fields get a key just when they hold a value, so an unset volume can be told from a
  // volume of 0. A record with an infinity, a NaN or ill-formed text would print as the fallback
  // line, since jsonLine cannot write it.
  if (o.uid) j["uid"] = *o.uid;
  if (o.rate) j["rate"] = *o.rate;
  if (o.on) j["on"] = *o.on;
  if (o.volume) j["volume"] = *o.volume;
  if (o.parentPID) j["parentPID"] = *o.parentPID;
  *os << jsonLine(j);
}

namespace {

using Args = std::vector<std::string>;

// Gives the message of the refusal. If parse succeeds the result is "(parsed)", which equals no
// expected message, so the comparison in the caller fails and shows why. An exception of another
// type is not caught here and fails the test through googletest.
std::string parseFailure(const Args& args) {
  try {
    parse(args);
  } catch (const HelperError& error) {
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value; the
    // message is still compared after a wrong kind.
    EXPECT_EQ(error.kind(), HelperError::Kind::badArgs);
    return error.text();
  }
  return "(parsed)";
}

TEST(OptionsParse, EmptyListGivesTheDefaults) {
  const Options o = parse({});
  // This alone would follow any change to the defaults, since both sides would move together. The
  // literal values below pin them down.
  EXPECT_EQ(o, Options{});
  EXPECT_EQ(o.aggregateUID, "com.tavrinapp.systemaudio.aggregate");
  EXPECT_EQ(o.aggregateName, "Tavrin System Audio");
  EXPECT_EQ(o.tapUUID, "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913");
  EXPECT_TRUE(o.pids.empty());
  EXPECT_EQ(o.mute, "unmuted");
  EXPECT_FALSE(o.muteGiven);
  EXPECT_TRUE(o.exclusive);
  EXPECT_FALSE(o.isPrivate || o.autostart || o.mic || o.idsGiven || o.adopt);
  // These test whether a value is present, not what it is: an "on" holding false would still fail
  // here.
  EXPECT_FALSE(o.uid || o.rate || o.on || o.volume || o.parentPID);
  EXPECT_EQ(o.seconds, 10.0);
  EXPECT_EQ(o.prebufferMs, 120.0);
  EXPECT_EQ(o.preSilenceMs, 200.0);
  EXPECT_EQ(o.nominalRate, 0.0);
  EXPECT_EQ(o.ringMs, 2000.0);
  EXPECT_EQ(o.statsS, 5.0);
  EXPECT_TRUE(o.cleanup);
  EXPECT_TRUE(o.mono);
}

// Holds an argument list and the difference it should make. The fields that change does not touch
// are expected to keep their defaults.
struct Accepted {
  Args args;
  std::function<void(Options&)> change;  // applied to the defaults
};

TEST(OptionsParse, AcceptedArgumentsSetExactlyTheirFields) {
  // An empty change means the arguments end up back at the defaults: --exclusive false and then
  // true gives true, the default, and --autostart 1 and then 0 also passes the later check that
  // autostart needs private.
  const std::vector<Accepted> cases = {
      {{"--pid", "12", "--pid", "7", "--pid", "12"},
       [](Options& o) {
         // Repeated --pid options add up, in the order given and with duplicates kept.
         o.pids = {12, 7, 12};
       }},
      {{"--pid", "-1", "--pid", "+5", "--pid", "007", "--pid", "-2147483648", "--pid", "2147483647"},
       [](Options& o) {
         // The whole 32-bit range is taken, negatives included, unlike --parent-pid, which refuses
         // 1 and below. "+5" reads as 5 and "007" as 7.
         o.pids = {-1, 5, 7, std::numeric_limits<std::int32_t>::min(), 2147483647};
       }},
      {{"--uid", "--rate"}, [](Options& o) { o.uid = "--rate"; }},
      {{"--uid", "--rate", "--rate", "5"},
       [](Options& o) {
         // An option that needs a value takes the next argument whatever it looks like. The first
         // "--rate" is therefore the uid, and the second is the option that reads 5.
         o.uid = "--rate";
         o.rate = 5;
       }},
      {{"--uid", ""}, [](Options& o) { o.uid = ""; }},
      {{"--aggregate-uid", "a/b"},
       [](Options& o) {
         // Naming any of the three ids also sets idsGiven, which is what later clashes with --mic.
         o.aggregateUID = "a/b";
         o.idsGiven = true;
       }},
      {{"--aggregate-name", "N"},
       [](Options& o) {
         o.aggregateName = "N";
         o.idsGiven = true;
       }},
      {{"--tap-uuid", "xyz"},
       [](Options& o) {
         o.tapUUID = "xyz";
         o.idsGiven = true;
       }},
      {{"--aggregate-uid", "a", "--aggregate-uid", "b"},
       [](Options& o) {
         // The last value wins for a single-valued option, in contrast to --pid.
         o.aggregateUID = "b";
         o.idsGiven = true;
       }},
      {{"--mic"},
       [](Options& o) {
         // --mic replaces all three ids with its own set but leaves idsGiven false; if it set the
         // flag, it would clash with itself.
         o.mic = true;
         o.aggregateUID = "com.tavrinapp.mic.aggregate";
         o.aggregateName = "Tavrin Microphone";
         o.tapUUID = "B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D";
       }},
      {{"--mute", "muted", "--mute", "unmuted"},
       [](Options& o) {
         // The value is back at its default, yet muteGiven stays true, so an explicit "unmuted"
         // can be told from no option at all.
         o.mute = "unmuted";
         o.muteGiven = true;
       }},
      {{"--mute", "muted-when-tapped"},
       [](Options& o) {
         o.mute = "muted-when-tapped";
         o.muteGiven = true;
       }},
      {{"--exclusive", "false"}, [](Options& o) { o.exclusive = false; }},
      {{"--exclusive", "false", "--exclusive", "true"}, [](Options&) {}},
      {{"--autostart", "1", "--private", "1"},
       [](Options& o) {
         // Autostart comes before private here and is still accepted, because the pair is checked
         // after the last argument.
         o.autostart = true;
         o.isPrivate = true;
       }},
      {{"--autostart", "1", "--autostart", "0"}, [](Options&) {}},
      {{"--private", "1"}, [](Options& o) { o.isPrivate = true; }},
      {{"--on", "0"}, [](Options& o) { o.on = false; }},
      {{"--on", "1"}, [](Options& o) { o.on = true; }},
      {{"--adopt", "1", "--cleanup", "0", "--mono", "0"},
       [](Options& o) {
         o.adopt = true;
         o.cleanup = false;
         o.mono = false;
       }},
      {{"--rate", "24000"}, [](Options& o) { o.rate = 24000; }},
      {{"--rate", "0.5"}, [](Options& o) { o.rate = 0.5; }},
      {{"--rate", "1e2"}, [](Options& o) { o.rate = 100; }},
      {{"--rate", "0x10"}, [](Options& o) { o.rate = 16; }},
      {{"--rate", "0x1p-2"}, [](Options& o) { o.rate = 0.25; }},
      {{"--rate", "1e308"}, [](Options& o) { o.rate = 1e308; }},
      {{"--seconds", "0.5"}, [](Options& o) { o.seconds = 0.5; }},
      {{"--volume", "1"}, [](Options& o) { o.volume = 1.0f; }},
      {{"--volume", "0"}, [](Options& o) { o.volume = 0.0f; }},
      {{"--volume", "0.1"}, [](Options& o) { o.volume = 0.1f; }},
      {{"--parent-pid", "2"}, [](Options& o) { o.parentPID = 2; }},
      {{"--parent-pid", "+5"}, [](Options& o) { o.parentPID = 5; }},
      {{"--ring-ms", "100"}, [](Options& o) { o.ringMs = 100; }},
      {{"--stats-s", "0.001"}, [](Options& o) { o.statsS = 0.001; }},
      {{"--prebuffer-ms", "0"}, [](Options& o) { o.prebufferMs = 0; }},
      {{"--pre-silence-ms", "1e2"}, [](Options& o) { o.preSilenceMs = 100; }},
      {{"--nominal-rate", "44100"}, [](Options& o) { o.nominalRate = 44100; }},
  };
  for (const Accepted& c : cases) {
    // Made anew for each case, so no change carries over into the next one.
    Options expected;
    c.change(expected);
    // The arguments are added to the message because the two records alone would not show which
    // case failed.
    EXPECT_EQ(parse(c.args), expected) << ::testing::PrintToString(c.args);
  }
}

TEST(OptionsParse, MicAloneLeavesIdsGivenFalse) {
  // --ring-ms stands before --mic to show that --mic touches the ids and leaves earlier settings
  // alone.
  const Options o = parse({"--ring-ms", "500", "--mic"});
  EXPECT_TRUE(o.mic);
  EXPECT_FALSE(o.idsGiven);
  EXPECT_EQ(o.tapUUID, "B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D");
  EXPECT_EQ(o.ringMs, 500);
}

// Pairs an argument list with the full message, since the same option can be refused by different
// checks with different texts.
struct Refused {
  Args args;
  std::string message;
};

// A number passes through its checks in order, and the message shows which one stopped it. For
// --stats-s, -1 fails "a number >= 0"; -0 passes that, as negative zero equals zero, and fails ">
// 0"; 1e-9 passes both and fails ">= 0.001". Infinity is refused by the first check although it is
// above 0. For --volume one message covers bad text and values out of range alike.
TEST(OptionsParse, RefusedArgumentsGiveTheirExactMessage) {
  // The rules that join options look at the final values: with --private 1, --autostart 1,
  // --private 0 the last setting counts and the list is refused. When both rules are broken, as in
  // --autostart 1 --mic --tap-uuid x, the autostart message is the one given. The clash between
  // --mic and explicit ids does not depend on which comes first.
  const std::vector<Refused> cases = {
      // Structure.
      {{"--uid"}, "--uid needs a value"},
      {{"--pid", "1", "--mute"}, "--mute needs a value"},
      {{"--bogus"}, "unknown argument '--bogus'"},
      {{"--help"}, "unknown argument '--help'"},
      {{"5"}, "unknown argument '5'"},
      {{"--MIC"}, "unknown argument '--MIC'"},
      {{"--mic=1"}, "unknown argument '--mic=1'"},
      {{""}, "unknown argument ''"},
      {{"--uid", "--rate", "0"}, "unknown argument '0'"},
      // The first failure stops parsing.
      {{"--rate", "0", "--bogus"}, "--rate '0' is not a positive number"},
      {{"--bogus", "--rate", "0"}, "unknown argument '--bogus'"},
      // nonNeg, then the further bounds.
      {{"--ring-ms", "50"}, "--ring-ms must be >= 100"},
      {{"--ring-ms", "99.999"}, "--ring-ms must be >= 100"},
      {{"--ring-ms", "-5"}, "--ring-ms '-5' is not a number >= 0"},
      {{"--ring-ms", "inf"}, "--ring-ms 'inf' is not a number >= 0"},
      {{"--stats-s", "0"}, "--stats-s must be > 0"},
      {{"--stats-s", "-0"}, "--stats-s must be > 0"},
      {{"--stats-s", "0x0p+0"}, "--stats-s must be > 0"},
      {{"--stats-s", "-1"}, "--stats-s '-1' is not a number >= 0"},
      {{"--stats-s", "1e-9"}, "--stats-s must be >= 0.001"},
      {{"--stats-s", "0.000999"}, "--stats-s must be >= 0.001"},
      {{"--stats-s", "nan"}, "--stats-s 'nan' is not a number >= 0"},
      {{"--prebuffer-ms", "abc"}, "--prebuffer-ms 'abc' is not a number >= 0"},
      {{"--prebuffer-ms", " 5"}, "--prebuffer-ms ' 5' is not a number >= 0"},
      {{"--prebuffer-ms", "5 "}, "--prebuffer-ms '5 ' is not a number >= 0"},
      {{"--prebuffer-ms", ""}, "--prebuffer-ms '' is not a number >= 0"},
      {{"--pre-silence-ms", "-inf"}, "--pre-silence-ms '-inf' is not a number >= 0"},
      {{"--nominal-rate", "NaN"}, "--nominal-rate 'NaN' is not a number >= 0"},
      {{"--nominal-rate", "1,5"}, "--nominal-rate '1,5' is not a number >= 0"},
      // bool01 and the word choices.
      {{"--adopt", "2"}, "--adopt must be 0 or 1"},
      {{"--cleanup", "true"}, "--cleanup must be 0 or 1"},
      {{"--mono", ""}, "--mono must be 0 or 1"},
      {{"--on", "true"}, "--on must be 0 or 1"},
      {{"--private", "01"}, "--private must be 0 or 1"},
      {{"--autostart", " 1"}, "--autostart must be 0 or 1"},
      {{"--mute", "MUTED"}, "--mute must be unmuted|muted|muted-when-tapped"},
      {{"--mute", ""}, "--mute must be unmuted|muted|muted-when-tapped"},
      {{"--exclusive", "TRUE"}, "--exclusive must be true|false"},
      {{"--exclusive", "1"}, "--exclusive must be true|false"},
      // Integers.
      {{"--pid", "abc"}, "--pid 'abc' is not an integer"},
      {{"--pid", "it's"}, "--pid 'it's' is not an integer"},
      {{"--pid", "1.5"}, "--pid '1.5' is not an integer"},
      {{"--pid", "0x10"}, "--pid '0x10' is not an integer"},
      {{"--pid", "2147483648"}, "--pid '2147483648' is not an integer"},
      {{"--pid", "-2147483649"}, "--pid '-2147483649' is not an integer"},
      {{"--pid", ""}, "--pid '' is not an integer"},
      {{"--pid", "+"}, "--pid '+' is not an integer"},
      {{"--pid", "+-1"}, "--pid '+-1' is not an integer"},
      {{"--pid", " 1"}, "--pid ' 1' is not an integer"},
      {{"--pid", "1 "}, "--pid '1 ' is not an integer"},
      {{"--parent-pid", "1"}, "--parent-pid '1' is not a pid"},
      {{"--parent-pid", "0"}, "--parent-pid '0' is not a pid"},
      {{"--parent-pid", "-5"}, "--parent-pid '-5' is not a pid"},
      {{"--parent-pid", "abc"}, "--parent-pid 'abc' is not a pid"},
      {{"--parent-pid", "99999999999"}, "--parent-pid '99999999999' is not a pid"},
      // Positive numbers.
      {{"--rate", "0"}, "--rate '0' is not a positive number"},
      {{"--rate", "-1"}, "--rate '-1' is not a positive number"},
      {{"--rate", "nan"}, "--rate 'nan' is not a positive number"},
      {{"--rate", ""}, "--rate '' is not a positive number"},
      {{"--rate", "-inf"}, "--rate '-inf' is not a positive number"},
      {{"--seconds", "0"}, "--seconds '0' is not a positive number"},
      {{"--seconds", "inf"}, "--seconds 'inf' is not a positive number"},
      {{"--rate", "INF"}, "--rate 'INF' is not a positive number"},
      {{"--rate", "1e999"}, "--rate '1e999' is not a positive number"},
      {{"--seconds", "\t1"}, "--seconds '\t1' is not a positive number"},
      {{"--volume", "1.5"}, "--volume must be 0..1"},
      {{"--volume", "-0.1"}, "--volume must be 0..1"},
      {{"--volume", "abc"}, "--volume must be 0..1"},
      {{"--volume", "nan"}, "--volume must be 0..1"},
      {{"--volume", "inf"}, "--volume must be 0..1"},
      {{"--volume", ""}, "--volume must be 0..1"},
      // The checks after the last argument, autostart first.
      {{"--autostart", "1"}, "--autostart 1 requires --private 1"},
      {{"--autostart", "1", "--private", "0"}, "--autostart 1 requires --private 1"},
      {{"--private", "1", "--autostart", "1", "--private", "0"}, "--autostart 1 requires --private 1"},
      {{"--autostart", "1", "--mic", "--tap-uuid", "x"}, "--autostart 1 requires --private 1"},
      {{"--mic", "--tap-uuid", "x"}, "--mic and explicit ids are exclusive"},
      {{"--tap-uuid", "x", "--mic"}, "--mic and explicit ids are exclusive"},
      {{"--aggregate-uid", "u", "--mic"}, "--mic and explicit ids are exclusive"},
      {{"--mic", "--aggregate-name", "n"}, "--mic and explicit ids are exclusive"},
  };
  for (const Refused& c : cases) {
    // Equality of the whole text also checks that the refused value is quoted as typed, including
    // spaces, a tab or an inner apostrophe as in 'it's'.
    EXPECT_EQ(parseFailure(c.args), c.message) << ::testing::PrintToString(c.args);
  }
}

// Follows one refusal through to what a caller reports: the exit status and the JSON payload.
TEST(OptionsParse, FailureIsAnErrorLineWithStatusTwo) {
  try {
    parse({"--ring-ms", "50"});
    // Without this a parse that returned normally would skip the catch block, and the test would
    // pass without checking anything.
    FAIL() << "parsed";
  } catch (const HelperError& error) {
    EXPECT_EQ(error.exitCode(), 2);
    // The payload is the inner object; the "error" key around it appears in the line that
    // reportFailure writes.
    EXPECT_EQ(jsonLine(error.payload()),
              R"({"code":"bad_args","message":"--ring-ms must be >= 100","op":"parse","osstatus":0})");
  }
}

}  // namespace
}  // namespace tavrin
