/*
 * Builds simulated machines from JSON profiles, drives one of them with ctl verbs, and reads the
 * outcome back through Machine::state() or the machine's objects. loadProfile fills a fresh
 * Machine with devices, processes and defaults; runCtlVerb then changes a loaded machine and
 * answers in JSON, for example with the ID of what it made. Refusals arrive as exceptions:
 * std::invalid_argument for a bad profile, an exception of any type for a bad verb. Machines are
 * local to a test, so no state passes between tests.
 */
#include "server/engines/sim/profile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/model/ctl_verbs.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using nlohmann::json;

// Device "a" has two output streams of two channels, which add up to 4 output channels. Its mute
// mode "channels" then gives one mute control for each of these four.
TEST(Profile, BuildsDevicesStreamsControlsProcessesAndDefaults) {
  audio_server::Machine machine;
  audio_server::loadProfile(machine, {{"devices",
                              {{{"uid", "a"},
                                {"out", {2, 2}},
                                {"in", 0},
                                {"rate", 96000},
                                {"mute", "channels"},
                                {"muteSettable", false}},
                               {{"uid", "b"}, {"name", "Bee"}, {"in", 2}, {"out", 0}, {"alive", false}},
                               {{"uid", "c"}, {"in", 1}}}},
                             {"processes", {{{"pid", 50}, {"bundleID", "com.x"}, {"output", true}}}},
                             {"defaultInput", "c"}});
  const json state = machine.state();
  ASSERT_EQ(state["devices"].size(), 3U);
  EXPECT_EQ(state["devices"][0]["outputChannels"], 4);
  EXPECT_EQ(state["devices"][0]["rate"], 96000.0);
  EXPECT_EQ(state["devices"][0]["mute"].size(), 4U);
  // Elements count from 1, so index 3 holds element 4. The whole object is compared, so an added
  // or missing field fails as well.
  EXPECT_EQ(state["devices"][0]["mute"][3], json({{"element", 4}, {"on", false}, {"settable", false}}));
  EXPECT_EQ(state["devices"][1]["name"], "Bee");
  EXPECT_EQ(state["devices"][1]["alive"], false);
  EXPECT_EQ(state["devices"][2]["name"], "c");
  EXPECT_EQ(state["devices"][2]["outputChannels"], 2) << "two output channels unless told otherwise";
  // The profile names no default output, and the role falls to the first device.
  EXPECT_EQ(state["defaultOutput"], state["devices"][0]["id"]);
  EXPECT_EQ(state["defaultInput"], state["devices"][2]["id"]);
  // The machine hands out the ID, so it is copied from the answer itself and only the other fields
  // are really tested. The profile sets just "output", yet the process must report running too.
  EXPECT_EQ(state["processes"][0], json({{"id", state["processes"][0]["id"]},
                                         {"pid", 50},
                                         {"bundleID", "com.x"},
                                         {"running", true},
                                         {"runningOutput", true}}));
}

// Both defaults end at 0, the ID that stands for no device, by different routes: the output is
// null although "a" has output channels, and the input is not mentioned.
TEST(Profile, NullDefaultsLeaveTheSystemWithoutOne) {
  audio_server::Machine machine;
  audio_server::loadProfile(machine, {{"devices", {{{"uid", "a"}}}}, {"defaultOutput", nullptr}});
  EXPECT_EQ(machine.state()["defaultOutput"], 0);
  EXPECT_EQ(machine.state()["defaultInput"], 0);
}

// Besides wrong types and ranges, the profiles cover misspelt keys ("device", "colour"), a PID
// listed twice, and a default output that is either unknown or has no output channels. A
// misspelling must be refused, not ignored.
TEST(Profile, RefusesWhatItCannotUnderstand) {
  const json bad[] = {
      json::array(),
      {{"device", json::array()}},
      {{"devices", {{{"name", "no uid"}}}}},
      {{"devices", {{{"uid", "a"}, {"out", -1}}}}},
      {{"devices", {{{"uid", "a"}, {"out", {0}}}}}},
      {{"devices", {{{"uid", "a"}, {"rate", 0}}}}},
      {{"devices", {{{"uid", "a"}, {"mute", "everywhere"}}}}},
      {{"devices", {{{"uid", "a"}, {"colour", "red"}}}}},
      {{"processes", {{{"pid", 0}}}}},
      {{"processes", {{{"pid", 5}}, {{"pid", 5}}}}},
      {{"devices", {{{"uid", "a"}}}}, {"defaultOutput", "b"}},
      {{"devices", {{{"uid", "a"}, {"in", 1}, {"out", 0}}}}, {"defaultOutput", "a"}},
  };
  // A new machine for each profile, so what a refused one may have left behind cannot cause the
  // next refusal.
  for (const auto& profile : bad) {
    audio_server::Machine machine;
    EXPECT_THROW(audio_server::loadProfile(machine, profile), std::invalid_argument) << profile.dump();
  }
}

TEST(CtlVerbs, SetUpTheMachineAndReportFailuresAsErrors) {
  audio_server::Machine machine;
  audio_server::loadProfile(machine, audio_server::defaultProfile());
  const json added = audio_server::runCtlVerb(machine, {{"verb", "add-device"}, {"uid", "X"}, {"in", 2}, {"out", 0}});
  // Verbs find the device by its UID, but Machine::object takes the ID, so it is kept from the
  // answer.
  const AudioObjectID id = added["deviceID"];
  EXPECT_EQ(audio_server::runCtlVerb(machine, {{"verb", "set-alive"}, {"uid", "X"}, {"alive", false}})["deviceIDs"],
            json({id}));
  EXPECT_EQ(machine.object(id)->u32(kAudioDevicePropertyDeviceIsAlive), 0U);
  audio_server::runCtlVerb(machine, {{"verb", "set-default"}, {"inputId", 0}});
  EXPECT_EQ(machine.defaultDevice(kAudioHardwarePropertyDefaultInputDevice), 0U);
  // The fault is meant for one "get", and no such call follows, so it is still pending until
  // clear-faults removes it.
  audio_server::runCtlVerb(machine, {{"verb", "fail"}, {"call", "get"}, {"status", 5}, {"times", 1}});
  EXPECT_FALSE(machine.faults().empty());
  audio_server::runCtlVerb(machine, {{"verb", "clear-faults"}});
  EXPECT_TRUE(machine.faults().empty());
  const json tap = audio_server::runCtlVerb(machine, {{"verb", "add-tap"},
                                             {"uuid", "6f1c3e2a-9b4d-4e7a-8c1f-56a0d2b7e913"},
                                             {"uidText", "lower"},
                                             {"mono", true}});
  EXPECT_EQ(machine.state()["taps"][0]["uid"], "lower");
  EXPECT_EQ(machine.state()["taps"][0]["format"]["channels"], 1);
  EXPECT_EQ(machine.state()["taps"][0]["id"], tap["tapID"]);

  // Device "X" exists by now, so set-rate has to fail on the negative rate and not on the name.
  const json failing[] = {
      {{"verb", "nonsense"}},
      {{"verb", "remove-device"}, {"uid", "nobody"}},
      {{"verb", "remove-process"}, {"pid", 1}},
      {{"verb", "set-rate"}, {"uid", "X"}, {"rate", -5.0}},
      {{"verb", "set-default"}, {"output", "BuiltInMicrophoneDevice"}},
      {{"verb", "fail"}, {"call", "explode"}, {"status", 5}},
      {{"verb", "fail"}, {"call", "get"}},
      {{"verb", "fail"}, {"call", "set"}, {"short", 2}},
      {{"verb", "fail"}, {"call", "get"}, {"status", 5}, {"times", 0}},
      {{"verb", "add-tap"}, {"uuid", "not-a-uuid"}},
      {{"verb", "add-tap"}, {"uuid", "6f1c3e2a-9b4d-4e7a-8c1f-56a0d2b7e913"}, {"processes", {4242}}},
      {{"verb", "notify"}, {"object", 4242}, {"selector", 1}},
      {{"verb", "add-device"}, {"uid", "Y"}, {"in", "two"}},
  };
  for (const auto& request : failing) {
    EXPECT_ANY_THROW(audio_server::runCtlVerb(machine, request)) << request.dump();
  }
  // The faults were empty before the loop, so this proves that none of the refused "fail" verbs
  // left a fault behind.
  EXPECT_TRUE(machine.faults().empty());
}

}  // namespace
