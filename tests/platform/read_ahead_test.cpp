// Reads asked ahead in one trip against the same reads made one call at a
// time: the same statuses, bytes, sizes and strings, and no answer served
// where it could be stale.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_system.h"
#include "platform/server/server_audio_system.h"
#include "platform/server/server_connection.h"
#include "support/server_fixture.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using nlohmann::json;
using platform::ExpectedRead;
using Kind = platform::ExpectedRead::Kind;
using testsupport::TestServer;

AudioObjectPropertyAddress global(std::uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, 0};
}

// Member order matters: system is built from connection, so connection must be declared first to
// be constructed before it and destroyed after it. Each Client has a connection of its own.
struct Client {
  explicit Client(const TestServer& server)
      : connection({{server.socketPath(), std::nullopt, std::nullopt}, TAVRIN_SERVER_BIN}),
        system(connection) {}
  platform::ServerConnection connection;
  platform::ServerAudioSystem system;
};

// Turns the first size bytes into an array of numbers, so that bytes which are not valid UTF-8 can
// be compared and printed as JSON. The caller must keep size within data.size().
json bytesOf(const std::string& data, std::uint32_t size) {
  json out = json::array();
  for (std::uint32_t i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(data[i]));
  return out;
}

json getAlone(platform::AudioSystem& system, const ExpectedRead& read, std::uint32_t room) {
  // Bytes not delivered keep this filling, as a caller's initial value would.
  std::string data(room, '\x5A');
  // size goes in as the room and comes back as whatever the call left there. All of the room is
  // compared, not just size bytes, so a difference past the reported size shows too.
  std::uint32_t size = room;
  const OSStatus status = system.getPropertyData(read.object, read.address, 0, nullptr, &size, data.data());
  return {{"status", status}, {"size", size}, {"bytes", bytesOf(data, room)}};
}

// One read as a command makes it alone, its answer in a form to compare.
json readAlone(platform::AudioSystem& system, const ExpectedRead& read) {
  switch (read.kind) {
    case Kind::data:
      return getAlone(system, read, read.room);
    case Kind::size: {
      // Starts from a value no successful read here is expected to give, so a failed call that
      // leaves size alone (65535) differs from one that writes 0.
      std::uint32_t size = 0xFFFF;
      const OSStatus status = system.getPropertyDataSize(read.object, read.address, &size);
      return {{"status", status}, {"size", size}};
    }
    case Kind::string: {
      std::optional<std::string> text;
      const OSStatus status = system.getStringProperty(read.object, read.address, &text);
      // A missing string becomes null and an empty one an empty array, so the two cannot pass for
      // each other.
      return {{"status", status},
              {"text", text ? json(bytesOf(*text, static_cast<std::uint32_t>(text->size()))) : json()}};
    }
    case Kind::sizedData: {
      std::uint32_t size = 0;
      const OSStatus status = system.getPropertyDataSize(read.object, read.address, &size);
      json out = {{"status", status}, {"size", size}};
      // Here read.room is the size of one element and must not be 0. The size is rounded down to
      // whole elements: 10 bytes with elements of 4 leave room for 8. With elements of 1 the size
      // is used as it is. A failed size call or a room of 0 makes no second call, and "then" stays
      // out of the result.
      const std::uint32_t room = size - size % read.room;
      if (status == 0 && room > 0) out["then"] = getAlone(system, read, room);
      return out;
    }
  }
  return nullptr;
}

json readAllAlone(platform::AudioSystem& system, const std::vector<ExpectedRead>& reads) {
  json out = json::array();
  for (const auto& read : reads) out.push_back(readAlone(system, read));
  return out;
}

// Every read of both listings on the default machine, and reads that fail.
std::vector<ExpectedRead> listingReads(const TestServer& server) {
  constexpr AudioObjectID system = kAudioObjectSystemObject;
  std::vector<ExpectedRead> reads{
      {Kind::data, system, global(kAudioHardwarePropertyDefaultOutputDevice), 4},
      {Kind::data, system, global(kAudioHardwarePropertyDefaultInputDevice), 4},
      {Kind::sizedData, system, global(kAudioHardwarePropertyDevices), 4},
      {Kind::sizedData, system, global(kAudioHardwarePropertyProcessObjectList), 4}};
  // The ids come from the server's own state, so devices and processes a test added before calling
  // this are covered as well.
  const json state = server.state();
  for (const auto& d : state["devices"]) {
    const AudioObjectID id = d["id"];
    reads.push_back({Kind::string, id, global(kAudioDevicePropertyDeviceUID), 0});
    reads.push_back({Kind::string, id, global(kAudioObjectPropertyName), 0});
    for (const std::uint32_t scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
      reads.push_back({Kind::sizedData, id, {kAudioDevicePropertyStreamConfiguration, scope, 0}, 1});
    }
    reads.push_back({Kind::data, id, global(kAudioDevicePropertyNominalSampleRate), 8});
  }
  for (const auto& p : state["processes"]) {
    const AudioObjectID id = p["id"];
    reads.push_back({Kind::data, id, global(kAudioProcessPropertyPID), 4});
    reads.push_back({Kind::string, id, global(kAudioProcessPropertyBundleID), 0});
    reads.push_back({Kind::data, id, global(kAudioProcessPropertyIsRunning), 4});
    reads.push_back({Kind::data, id, global(kAudioProcessPropertyIsRunningOutput), 4});
  }
  const AudioObjectID first = state["devices"][0]["id"];
  // An absent object and property, a room too small and none, a read asked twice.
  reads.push_back({Kind::data, 999999, global(kAudioDevicePropertyNominalSampleRate), 8});
  reads.push_back({Kind::string, 999999, global(kAudioObjectPropertyName), 0});
  reads.push_back({Kind::size, first, global(0x7A7A7A7A), 0});
  reads.push_back({Kind::sizedData, first, global(0x7A7A7A7A), 1});
  reads.push_back({Kind::data, first, global(kAudioDevicePropertyNominalSampleRate), 2});
  reads.push_back({Kind::data, first, global(kAudioDevicePropertyNominalSampleRate), 0});
  // Repeats the UID read already pushed for the first device. Since a kept answer is used up by
  // one read, both copies need an answer of their own for the run to stay at one trip.
  reads.push_back({Kind::string, first, global(kAudioDevicePropertyDeviceUID), 0});
  return reads;
}

// Runs the same list twice through the same client, first plainly and then between readAhead and
// endReadAhead, and compares the results as JSON. The request counts around each run show whether
// the second was really answered from the one trip, since equal results alone would not prove it.
TEST(ReadAhead, AnswersAsReadsMadeAloneInOneTrip) {
  const TestServer server;
  server.ctl({"add-process", "--pid", "4242", "--bundle", "com.example.player", "--output", "1"});
  server.ctl({"add-process", "--pid", "4343", "--bundle", ""});
  const json state = server.state();
  const std::string speakers = state["devices"][0]["id"].dump();
  const std::string mic = state["devices"][1]["id"].dump();
  const std::string headset = state["devices"][2]["id"].dump();
  const std::string process = state["processes"][0]["id"].dump();
  // Every fault stays, so the reads alone and ahead meet the same ones.
  for (const std::vector<std::string>& fault : std::vector<std::vector<std::string>>{
           {"--call", "get_string", "--no-string", "--selector", "lnam", "--object", speakers},
           {"--call", "get_string", "--status", "!obj", "--selector", "uid", "--object", mic},
           {"--call", "get", "--short", "3", "--selector", "nsrt", "--object", mic},
           {"--call", "get_size", "--status", "who?", "--selector", "slay", "--scope", "outp", "--object",
            headset},
           {"--call", "get", "--status", "!dev", "--selector", "slay", "--scope", "inpt", "--object",
            headset},
           {"--call", "get", "--status", "stop", "--selector", "dIn"},
           {"--call", "get", "--status", "!obj", "--selector", "ppid", "--object", process}}) {
    std::vector<std::string> args{"fail"};
    args.insert(args.end(), fault.begin(), fault.end());
    server.ctl(args);
  }
  Client client(server);
  const auto reads = listingReads(server);

  // Both differences have 1 taken off for a request that is not one of the reads. The plain run
  // must exceed reads.size() because a sizedData read that finds data makes two calls, one for the
  // size and one for the bytes.
  const std::uint64_t start = server.requestsAnswered();
  const json alone = readAllAlone(client.system, reads);
  const std::uint64_t afterAlone = server.requestsAnswered();
  client.system.readAhead(reads);
  const json ahead = readAllAlone(client.system, reads);
  client.system.endReadAhead();
  const std::uint64_t afterAhead = server.requestsAnswered();

  EXPECT_EQ(ahead, alone);
  EXPECT_GT(afterAlone - start - 1, reads.size()) << "alone, a trip a call";
  EXPECT_EQ(afterAhead - afterAlone - 1, 1U) << "ahead, one trip";
}

TEST(ReadAhead, ManyReadsOrLargeAnswersTakeAFewTripsAndStillAnswerAll) {
  const TestServer server;
  // Names this long pass half a frame after three: the server answers part,
  // and the client asks again for the rest.
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    server.ctl({"add-device", "--uid", "long" + n, "--name", std::string(700'000, static_cast<char>('a' + i)),
                "--out", "2"});
  }
  Client client(server);
  std::vector<ExpectedRead> names;
  const json state = server.state();
  for (const auto& d : state["devices"]) {
    names.push_back({Kind::string, d["id"], global(kAudioObjectPropertyName), 0});
  }
  // Four devices are there from the start and five were added above. The trip count of 2 for the
  // long names rests on this list.
  ASSERT_EQ(names.size(), 9U);
  const AudioObjectID first = names.front().object;
  // One read more than two full trips hold, hence three trips. All are the same read, so the
  // answers must be kept per request and not merged into one, or the later copies would go to the
  // server and raise the count.
  std::vector<ExpectedRead> many(platform::ServerAudioSystem::kReadsPerTrip * 2 + 1,
                                 {Kind::data, first, global(kAudioDevicePropertyNominalSampleRate), 8});
  const struct {
    const char* what;
    std::vector<ExpectedRead> reads;
    std::uint64_t trips;
  } cases[] = {{"long names", names, 2}, {"more reads than a trip takes", many, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json alone = readAllAlone(client.system, c.reads);
    const std::uint64_t before = server.requestsAnswered();
    client.system.readAhead(c.reads);
    const json ahead = readAllAlone(client.system, c.reads);
    client.system.endReadAhead();
    EXPECT_EQ(server.requestsAnswered() - before - 1, c.trips);
    // Not EXPECT_EQ, which on failure would print both arrays with millions of byte values.
    EXPECT_TRUE(ahead == alone);
  }
}

TEST(ReadAhead, KeptAnswersServeOnlyTheAskingThreadOnceAndNotAfterAWriteOrTheEnd) {
  const TestServer server;
  Client client(server);
  const AudioObjectID speakers = server.state()["devices"][0]["id"];
  const ExpectedRead rate{Kind::data, speakers, global(kAudioDevicePropertyNominalSampleRate), 8};
  // The status is ignored; a read that fails without writing returns 0, which matches none of the
  // expected rates.
  const auto read = [&] {
    double value = 0;
    std::uint32_t size = 8;
    client.system.getPropertyData(speakers, rate.address, 0, nullptr, &size, &value);
    return value;
  };
  // Changes the rate from outside the client, so the client does not learn that its kept answer is
  // out of date. That is how a kept answer and a fresh one are told apart.
  const auto setRate = [&](int hz) {
    server.ctl({"set-rate", "--uid", "BuiltInSpeakerDevice", "--rate", std::to_string(hz)});
  };

  setRate(48000);
  // From here 48000 is kept while the server moves on to 44100. The other thread is joined before
  // this one reads, so its read comes first and must leave the kept answer in place.
  client.system.readAhead({rate});
  setRate(44100);
  double other = 0;
  std::thread([&] { other = read(); }).join();
  EXPECT_EQ(other, 44100) << "another thread asks the server";
  EXPECT_EQ(read(), 48000) << "the asking thread gets the answer of the trip";
  EXPECT_EQ(read(), 44100) << "once";
  client.system.endReadAhead();

  // Keeps 44100, then the server goes to 48000. Writing the mute property, which has nothing to do
  // with the rate, must still drop the kept rate; otherwise the read would return 44100.
  client.system.readAhead({rate});
  setRate(48000);
  const std::uint32_t mute = 1;
  client.system.setPropertyData(speakers, {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0}, 4,
                                &mute);
  EXPECT_EQ(read(), 48000) << "a write drops what was kept";
  client.system.endReadAhead();

  // Keeps 48000 and never reads it, so only endReadAhead can discard it. A leftover answer would
  // show as 48000 in the last check.
  client.system.readAhead({rate});
  setRate(44100);
  client.system.endReadAhead();
  EXPECT_EQ(read(), 44100) << "nothing is kept past the end";
}

}  // namespace
