/*
 * Sets nominal rates in turn on the aggregate, the default output and another output, and checks
 * after each step that the watch, status and list-devices agree. The expected rates are carried
 * from step to step: where the system has one rate a step moves all three, elsewhere only that of
 * the device it names. The watch must report its watched items before the first rate is set, and
 * its lines are then consumed step by step, so a late line surfaces in a later step.
 */
#include "monitor/aggregate_rate_cases.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/audio_state.h"
#include "support/helper_runs.h"
#include "support/identities.h"

namespace monitortest {

namespace {

using namespace testsupport;  // NOLINT(google-build-using-namespace)

struct Outputs {
  std::string byDefault;
  std::string other;
};

// The default output and another output device that is not the aggregate.
Outputs outputsOf(const TestServer& server) {
  Outputs outputs;
  // The listing leaves out keys it could not read, hence the fallback values. Of several outputs
  // that are not the default, the first one listed is taken.
  for (const Json& d : runOk(server, {"list-devices"})) {
    const std::string uid = d.value("uid", "");
    if (uid == kSystemUID || d.value("outputChannels", 0) == 0) continue;
    if (d.value("isDefaultOutput", false)) {
      outputs.byDefault = uid;
    } else if (outputs.other.empty()) {
      outputs.other = uid;
    }
  }
  EXPECT_FALSE(outputs.byDefault.empty() || outputs.other.empty()) << runOk(server, {"list-devices"});
  return outputs;
}

double listedRate(const TestServer& server, const std::string& uid) {
  for (const Json& d : runOk(server, {"list-devices"})) {
    if (d.value("uid", "") == uid) return d["nominalRate"];
  }
  // The 0 returned after this is only a filler; the failure is already recorded.
  ADD_FAILURE() << "no device " << uid;
  return 0;
}

// Reads the watch until it has written both awaited lines (a rate of 0 awaits
// none); an aggregate rate other than the awaited one fails the test.
void awaitRates(BackgroundProcess& watch, double aggregateRate, double tapRate) {
  bool aggregateSeen = aggregateRate == 0;
  bool tapSeen = tapRate == 0;
  std::vector<Json> seen;
  while (!aggregateSeen || !tapSeen) {
    const Json line = nextLine(watch);
    // No further line is to be had, so the loop stops and the final check reports which rate was
    // missing.
    if (line.is_null()) break;
    seen.push_back(line);
    const std::string event = line.value("event", "");
    if (event == "aggregate_rate_changed") {
      const double rate = line.value("rate", -1.0);
      // An awaited rate of 0 makes any aggregate line that arrives while waiting for the tap fail.
      // Tap lines with another rate are merely passed over.
      EXPECT_EQ(rate, aggregateRate) << "a stale or unexpected aggregate rate: " << Json(seen);
      aggregateSeen = aggregateSeen || rate == aggregateRate;
    }
    if (event == "tap_format_changed" && line.value("sample_rate", 0.0) == tapRate) tapSeen = true;
  }
  EXPECT_TRUE(aggregateSeen && tapSeen) << Json(seen);
}

}  // namespace

void expectAggregateRatesFollowTheSystem(EngineUnderTest& engine) {
  const auto server = engine.server();
  startSystem(*server);
  const Outputs outputs = outputsOf(*server);
  // An engine that reports a system rate runs every device at it.
  const bool oneRate = engine.systemRate().has_value();
  double aggregateRate = runOk(*server, {"status"})["aggregateNominalRate"];
  // A tap's format follows the default output's rate.
  double outputRate = listedRate(*server, outputs.byDefault);
  double otherRate = listedRate(*server, outputs.other);
  auto watch = startHelper(*server, {"watch", "--seconds", "120"});
  ASSERT_EQ(nextLine(*watch)["watched"], Json::array({"default_output", "device_list", "aggregate_rate",
                                                      "aggregate_alive", "tap_format"}));

  struct Step {
    std::string uid;
    int rate;
  };
  // Each rate differs from the one before on whatever it reaches; the last step
  // moves the aggregate on every engine, so a stale line of an earlier step shows.
  const std::vector<Step> steps{
      {kSystemUID, 44100}, {outputs.byDefault, 96000}, {outputs.other, 48000}, {kSystemUID, 96000}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.uid + " to " + std::to_string(step.rate));
    const double aggregateBefore = aggregateRate;
    const double outputBefore = outputRate;
    if (oneRate || step.uid == kSystemUID) aggregateRate = step.rate;
    if (oneRate || step.uid == outputs.byDefault) outputRate = step.rate;
    if (oneRate || step.uid == outputs.other) otherRate = step.rate;

    const Json set =
        runOk(*server, {"set-nominal-rate", "--uid", step.uid, "--rate", std::to_string(step.rate)});
    EXPECT_EQ(set, (Json{{"deviceID", deviceIDs(*server, step.uid).at(0)},
                         {"requested", step.rate},
                         {"nominalRate", step.rate}}));
    // A rate that did not change produces no line, so 0 is passed for it. With separate rates the
    // aggregate goes to 44100, stays there for two steps and then moves to 96000, and the third
    // step awaits nothing.
    awaitRates(*watch, aggregateRate != aggregateBefore ? aggregateRate : 0,
               outputRate != outputBefore ? outputRate : 0);
    EXPECT_EQ(runOk(*server, {"status"})["aggregateNominalRate"], aggregateRate);
    EXPECT_EQ(listedRate(*server, outputs.byDefault), outputRate);
    EXPECT_EQ(listedRate(*server, outputs.other), otherRate);
    if (oneRate) {
      EXPECT_EQ(engine.systemRate().value_or(0), step.rate) << "as the audio system's own tools show it";
    }
  }
  // The watch was asked to run for 120 seconds, so it is ended here and not waited for.
  watch->signal(SIGKILL);
}

}  // namespace monitortest
