// Numbers as the helper and the simulated audio system write them: an
// integral value is a plain integer at every size (a rate of 200000 is never
// 200000.0 or 2e+05), a fraction the shortest text that reads back exactly.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/json.h"
#include "app/json_line.h"
#include "support/run_process.h"
#include "support/server_fixture.h"

namespace {

using tavrin::Json;
using testsupport::ProcessResult;
using testsupport::TestServer;

const Json& studioProfile() {
  static const Json profile = {{"devices",
                                {{{"uid", "Studio"}, {"out", 2}, {"rate", 200000}},
                                 {{"uid", "Odd"}, {"out", 2}, {"rate", 44100.5}},
                                 {{"uid", "Mic"}, {"in", 1}, {"out", 0}}}},
                               {"defaultOutput", "Studio"}};
  return profile;
}

std::string succeeded(const ProcessResult& result) {
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

void expectHolds(const std::string& text, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces)
    EXPECT_NE(text.find(piece), std::string::npos) << piece << " in " << text;
}

TEST(NumberForm, TheHelperWritesIntegralRatesAsIntegersAndFractionsExactly) {
  const TestServer sim(studioProfile());
  expectHolds(succeeded(sim.helper({"list-devices"})),
              {R"("nominalRate":200000,)", R"("nominalRate":44100.5,)"});

  // Rates the device offers: common ones, and the fraction it was made with.
  const std::string set = succeeded(sim.helper({"set-nominal-rate", "--uid", "Odd", "--rate", "192000"}));
  expectHolds(set, {R"("nominalRate":192000,"requested":192000})"});
  expectHolds(succeeded(sim.helper({"set-nominal-rate", "--uid", "Odd", "--rate", "2.205e4"})),
              {R"("nominalRate":22050,"requested":22050})"});
  expectHolds(succeeded(sim.helper({"set-nominal-rate", "--uid", "Odd", "--rate", "4.41005e4"})),
              {R"("nominalRate":44100.5,"requested":44100.5})"});

  // The tap and the aggregate take the default output's rate.
  expectHolds(succeeded(sim.helper({"start-system"})),
              {R"("aggregateNominalRate":200000,)", R"("sample_rate":200000,)"});
  expectHolds(succeeded(sim.helper({"status"})),
              {R"("aggregateNominalRate":200000,)", R"("sample_rate":200000,)"});
}

TEST(NumberForm, TheSimulatedSystemWritesNumbersWithTheSameWriter) {
  const TestServer sim(studioProfile());
  sim.ctl({"add-device", "--uid", "Made", "--rate", "700000"});
  sim.ctl({"add-tap", "--uuid", "0A1B2C3D-4E5F-4061-8273-9A8B7C6D5E4F"});
  const ProcessResult state = sim.ctlRaw({"state"});
  ASSERT_EQ(state.exitCode, 0) << state.err;
  expectHolds(state.out,
              {R"("rate":200000,)", R"("rate":44100.5,)", R"("rate":700000,)", R"("sample_rate":200000})"});
  // Byte for byte what the helper's writer makes of the same value.
  EXPECT_EQ(state.out, tavrin::jsonLine(Json::parse(state.out)) + "\n");

  const ProcessResult recorded = testsupport::runProcess(
      TAVRIN_SERVER_BIN, {"record", "--uid", "Studio", "--seconds", "0.02", "--socket", sim.socketPath()});
  EXPECT_EQ(recorded.exitCode, 0) << recorded.err;
  EXPECT_EQ(recorded.err, R"({"channels":2,"event":"recording","sample_rate":200000})"
                          "\n");
}

}  // namespace
