/*
 * Checks what list-devices and list-processes print against the state reported by the test's own
 * audio server. Two helpers turn that state into the expected JSON, so object ids come from the
 * server, and whole arrays are compared, which covers order and absent keys as well as values.
 * Fault tests make chosen property reads fail, to separate a key that is left out from a command
 * that fails. The last test counts server requests and needs the state fetched before counting
 * starts.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "app/json_line.h"
#include "support/audio_state.h"
#include "support/error_payloads.h"
#include "support/helper_runs.h"

namespace {

using testsupport::fault;
using testsupport::Json;
using testsupport::runFailing;
using testsupport::runOk;

// Entries follow the order of the state, so comparing with a listing also checks its order. With
// inputDefaultKnown false every isDefaultInput is false, whatever default the state names.
Json expectedDevices(const Json& state, bool inputDefaultKnown = true) {
  Json devices = Json::array();
  for (const auto& d : state["devices"]) {
    devices.push_back({{"id", d["id"]},
                       {"uid", d["uid"]},
                       {"name", d["name"]},
                       {"inputChannels", d["inputChannels"]},
                       {"outputChannels", d["outputChannels"]},
                       {"nominalRate", d["rate"]},
                       {"isDefaultOutput", d["id"] == state["defaultOutput"]},
                       {"isDefaultInput", inputDefaultKnown && d["id"] == state["defaultInput"]}});
  }
  return devices;
}

// Builds the entry with only the keys the listing should have. An unreadable pid and an empty
// bundle id are expressed by a missing key, not by null or an empty string, and Json equality
// tells these apart.
Json expectedProcess(const Json& p, bool pidReadable = true) {
  Json entry = {{"objectID", p["id"]}, {"isRunning", p["running"]}, {"isRunningOutput", p["runningOutput"]}};
  if (pidReadable) entry["pid"] = p["pid"];
  if (!p["bundleID"].get<std::string>().empty()) entry["bundleID"] = p["bundleID"];
  return entry;
}

class Listing : public ::testing::Test {
 protected:
  testsupport::TestServer sim;
};

TEST_F(Listing, DevicesOfTheDefaultMachine) {
  const Json listed = runOk(sim, {"list-devices"});
  EXPECT_EQ(listed, expectedDevices(sim.state()));
  ASSERT_EQ(listed.size(), 4U);
  EXPECT_EQ(listed[0]["inputChannels"], 0) << "a device without input streams is still listed";
}

// Uses its own server because the machine comes from a profile, while the fixture's server starts
// without one.
TEST(StagedListing, MachineFromAProfile) {
  const Json profile = {
      {"devices",
       {{{"uid", "Interface"}, {"name", "Studio Interface"}, {"in", {2, 2}}, {"out", 8}, {"rate", 96000}},
        {{"uid", "Line/Out"}, {"in", 0}, {"out", 2}, {"rate", 44100}}}},
      {"processes",
       {{{"pid", 4242}, {"bundleID", "com.example.player"}, {"running", true}, {"output", true}},
        {{"pid", 4343}, {"bundleID", ""}, {"running", true}, {"output", false}}}},
      {"defaultOutput", "Line/Out"},
      {"defaultInput", nullptr}};
  const testsupport::TestServer staged(profile);
  const Json state = staged.state();

  const Json devices = runOk(staged, {"list-devices"});
  EXPECT_EQ(devices, expectedDevices(state));
  ASSERT_EQ(devices.size(), 2U);
  // The profile gives this device two input streams of 2 channels, and the listing must add them
  // up: 2 + 2 = 4.
  EXPECT_EQ(devices[0]["inputChannels"], 4) << "channels of every input stream";
  EXPECT_EQ(devices[1]["isDefaultOutput"], true);
  // The profile sets defaultInput to null, so no device may be marked, not even the one that has
  // input channels.
  for (const auto& device : devices) EXPECT_EQ(device["isDefaultInput"], false);

  const Json processes = runOk(staged, {"list-processes"});
  Json expected = Json::array();
  for (const auto& p : state["processes"]) expected.push_back(expectedProcess(p));
  EXPECT_EQ(processes, expected);
  ASSERT_EQ(processes.size(), 2U);
  EXPECT_FALSE(processes[1].contains("bundleID"));
}

// The other tests compare parsed JSON, which hides spacing and key order. This one checks the
// bytes of the output line.
TEST_F(Listing, DeviceLineIsCompactWithSortedKeys) {
  // The listing has no use for --uid; the run must still succeed and print every device.
  const auto result = sim.helper({"list-devices", "--uid", "ignored"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Json first = sim.state()["devices"][0];
  const std::string head = R"([{"id":)" + first["id"].dump() +
                           R"(,"inputChannels":0,"isDefaultInput":false,"isDefaultOutput":true,)"
                           R"("name":"Built-in Speakers","nominalRate":48000)";
  // Searching backwards from position 0 can match only at position 0, so this is a prefix test.
  EXPECT_EQ(result.out.rfind(head, 0), 0U) << result.out;
  EXPECT_NE(result.out.find(R"("outputChannels":2,"uid":"BuiltInSpeakerDevice"},{"id":)"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.substr(result.out.size() - 3), "}]\n");
  // jsonLine returns the text without its line end, so the newline is added here.
  EXPECT_EQ(result.out, tavrin::jsonLine(expectedDevices(sim.state())) + "\n");
}

TEST_F(Listing, UnreadableDefaultInputMarksNoDeviceAsDefaultInput) {
  // Only the helper's read fails. The state still names a default input, which is why the
  // expectation is built with inputDefaultKnown false.
  fault(sim, {"--call", "get", "--status", "stop", "--selector", "dIn", "--object", "1"});
  const Json listed = runOk(sim, {"list-devices"});
  EXPECT_EQ(listed, expectedDevices(sim.state(), false));
  for (const auto& device : listed) EXPECT_FALSE(device["isDefaultInput"].get<bool>());
}

// One failed read must cost one value and not the device. The uid, name and rate keys disappear,
// while a failed size query for the output streams shows as outputChannels 0 with the key kept.
TEST_F(Listing, DeviceReadsThatFailLeaveTheirKeysOut) {
  const auto hdmi = testsupport::deviceID(sim, "HDMIDisplayDevice");
  const std::string object = std::to_string(hdmi);
  fault(sim, {"--call", "get_string", "--status", "!obj", "--selector", "uid", "--object", object});
  // Here the call yields no string, unlike the uid read above, which fails with a status. Both
  // must end in a missing key.
  fault(sim, {"--call", "get_string", "--no-string", "--selector", "lnam", "--object", object});
  fault(sim, {"--call", "get", "--status", "!obj", "--selector", "nsrt", "--object", object});
  fault(sim, {"--call", "get_size", "--status", "!obj", "--selector", "slay", "--object", object});

  const Json listed = runOk(sim, {"list-devices"});
  Json expected = expectedDevices(sim.state());
  for (auto& device : expected) {
    if (device["id"] != hdmi) continue;
    device.erase("uid");
    device.erase("name");
    device.erase("nominalRate");
    device["outputChannels"] = 0;
  }
  EXPECT_EQ(listed, expected);
}

// Without the device list there is nothing to print, so this failure ends the command with exit
// status 4 and an empty standard output.
TEST_F(Listing, FailingDeviceListIsTheCommandsError) {
  fault(sim, {"--call", "get_size", "--status", "who?", "--selector", "dev#", "--object", "1"});
  const auto result = sim.helper({"list-devices"});
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_EQ(result.out, "");
  // The number is the four characters read as one big-endian integer: 'who?' is 0x77686F3F, or
  // 2003332927. The x delimiter is needed because the message contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(result.err,
            R"x({"error":{"code":"osstatus","message":"get_property failed: 'who?' (2003332927)",)x"
            R"x("op":"get_property","osstatus":2003332927}})x"
            "\n");
}

TEST_F(Listing, NoProcessObjectsGiveAnEmptyArray) {
  const auto result = sim.helper({"list-processes"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "[]\n");
}

TEST_F(Listing, ProcessesAsTheSystemReportsThem) {
  sim.ctl(
      {"add-process", "--pid", "5001", "--bundle", "com.example.player", "--running", "1", "--output", "1"});
  sim.ctl({"add-process", "--pid", "5002", "--bundle", "", "--running", "1", "--output", "0"});
  // The reply is kept because its objectID is what ties the pid fault below to this process alone.
  const auto hidden =
      sim.ctl({"add-process", "--pid", "5003", "--bundle", "com.example.quiet", "--running", "0"});
  fault(sim,
        {"--call", "get", "--status", "!obj", "--selector", "ppid", "--object", hidden["objectID"].dump()});

  const Json listed = runOk(sim, {"list-processes"});
  Json expected = Json::array();
  const Json state = sim.state();
  // The fault leaves the server's state untouched, so 5003 still has its pid there and must be
  // picked out by hand.
  for (const auto& p : state["processes"]) expected.push_back(expectedProcess(p, p["pid"] != 5003));
  EXPECT_EQ(listed, expected);
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_FALSE(listed[1].contains("bundleID"));
  EXPECT_FALSE(listed[2].contains("pid"));
}

TEST_F(Listing, ProcessReadsThatFailLeaveOnlyTheirKeysOut) {
  const auto added = sim.ctl({"add-process", "--pid", "6001", "--bundle", "com.example.a", "--running", "1"});
  const std::string object = added["objectID"].dump();
  for (const char* selector : {"pbid", "pir?", "piro"}) {
    // The bundle id is read as a string through a different call, and a fault set on the wrong
    // call would never be hit.
    const char* call = std::string(selector) == "pbid" ? "get_string" : "get";
    fault(sim, {"--call", call, "--status", "!obj", "--selector", selector, "--object", object});
  }
  EXPECT_EQ(runOk(sim, {"list-processes"}), Json::array({{{"objectID", added["objectID"]}, {"pid", 6001}}}));
}

// A listing costs the same trips to the server whatever the number of objects.
TEST(ListingTrips, TheSameForThreeAndTwentyThreeObjects) {
  struct Run {
    std::uint64_t deviceTrips = 0;
    std::uint64_t processTrips = 0;
  };
  const auto listWith = [](int objects) {
    Json devices = Json::array();
    Json processes = Json::array();
    for (int i = 0; i < objects; ++i) {
      // Three objects already cover input counts 0, 1 and 2 and both kinds of bundle id, so the
      // small and the large run differ in number and not in kind.
      devices.push_back({{"uid", "dev" + std::to_string(i)}, {"in", i % 3}, {"out", 2}, {"rate", 44100 + i}});
      processes.push_back({{"pid", 7000 + i},
                           {"bundleID", i % 2 == 0 ? "com.example." + std::to_string(i) : ""},
                           {"running", true},
                           {"output", i % 3 == 0}});
    }
    const testsupport::TestServer server(Json{{"devices", devices}, {"processes", processes}});
    const Json state = server.state();
    Run run;
    // The state was fetched above, and the saved copy is used from here on, so that reading it
    // adds nothing to the count.
    std::uint64_t before = server.requestsAnswered();
    EXPECT_EQ(runOk(server, {"list-devices"}), expectedDevices(state));
    run.deviceTrips = server.requestsAnswered() - before - 1;
    before = server.requestsAnswered();
    Json expected = Json::array();
    for (const auto& p : state["processes"]) expected.push_back(expectedProcess(p));
    EXPECT_EQ(runOk(server, {"list-processes"}), expected);
    run.processTrips = server.requestsAnswered() - before - 1;
    return run;
  };
  const Run few = listWith(3);
  const Run many = listWith(23);
  // Equal counts rule out any cost per object; the bound of 3 below also keeps the fixed cost
  // small.
  EXPECT_EQ(few.deviceTrips, many.deviceTrips);
  EXPECT_EQ(few.processTrips, many.processTrips);
  EXPECT_LE(many.deviceTrips, 3U) << "the list, then every read of every device";
  EXPECT_LE(many.processTrips, 3U);
}

}  // namespace
